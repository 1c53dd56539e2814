// Console texts and the console lock.
#include "tessiva/console.hpp"

#include <cstdio>
#include <mutex>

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

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void print_line(std::FILE* f, std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::lock_guard lock(console_mutex());
  std::fwrite(whole.data(), 1, whole.size(), f);
  std::fflush(f);
}

}  // namespace

void print_out(std::string_view line) { print_line(stdout, line); }
void print_err(std::string_view line) { print_line(stderr, line); }

}  // namespace tessiva
