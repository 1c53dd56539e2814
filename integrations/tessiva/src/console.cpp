// Console texts and the process's log writer.
#include "tessiva/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tessiva/log_writer.hpp"
#include "tessiva/protocol/text.hpp"

namespace tessiva {

bool is_benign_ws_disconnect(std::string_view text) {
  const std::string lower = protocol::to_lower_ascii(text);
  for (std::string_view phrase :
       {"broken pipe", "connection reset", "ws recv error", "connection closed", "handshake not finished"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string quoted_error(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string banner_line(const tessiva::ServerConfig& cfg) {
  return "tessiva listening on ws://" + cfg.bind + " (router_mode=standby, dynamic_target=true, dt_ms=" +
         std::to_string(cfg.dt_ms) + ")";
}

namespace {

// The process's one writer of its standard streams. Made on first use and never destroyed: threads
// that serve connections may still log while the program exits.
LogWriter& console() {
  static LogWriter* const writer = new LogWriter(STDOUT_FILENO, STDERR_FILENO);
  return *writer;
}

}  // namespace

void print_out(std::string_view line) { console().put(LogStream::Out, line); }
void print_err(std::string_view line) { console().put(LogStream::Err, line); }
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as the ones below it are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void print_err_before_exit(std::string_view line) {
  (void)console().put_and_wait(LogStream::Err, line, kExitOutputWait);
}

}  // namespace tessiva
