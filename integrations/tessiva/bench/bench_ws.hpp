// The benchmark's own WebSocket client: blocking, on a plain socket, adding as little of its own
// time to what it measures as it can.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva_tests/server_process.hpp"

namespace tessiva_bench {

// A minimal blocking WebSocket client on a plain socket: a measuring tool that adds as little
// of its own time as possible. Client frames are masked with a zero key (allowed, and cheap).
class RawWs {
 public:
  explicit RawWs(std::uint16_t port) {
    fd_ = tessiva_test::raw_connect(port);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    bool upgraded = write_all(req);
    while (upgraded && buf_.find("\r\n\r\n") == std::string::npos) upgraded = fill();
    if (!upgraded || !buf_.starts_with("HTTP/1.1 101")) {
      close_fd();
      return;
    }
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~RawWs() { close_fd(); }
  bool ok() const { return fd_ >= 0; }
  // A receive that waits longer than this fails instead of hanging the benchmark.
  void set_receive_timeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  static void append_frame(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      out.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(text.size() >> 8));
      out.push_back(static_cast<char>(text.size() & 0xFF));
    }
    out.append(4, '\0');
    out.append(text);
  }

  bool send_raw(const std::string& frames) { return write_all(frames); }

  // Payload of the next server frame (text), or nullopt.
  std::optional<std::string> recv() {
    for (;;) {
      if (buf_.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(buf_[1]) & 0x7F;
        std::size_t head = 2, len = b1;
        if (b1 == 126) {
          if (buf_.size() < 4) goto more;
          len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
          head = 4;
        } else if (b1 == 127) {
          if (buf_.size() < 10) goto more;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
          head = 10;
        }
        if (buf_.size() >= head + len) {
          std::string payload = buf_.substr(head, len);
          buf_.erase(0, head + len);
          return payload;
        }
      }
    more:
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace tessiva_bench
