// A client's time to leave. Once its connection has ended from the WebSocket side (a close
// message, a protocol error, an oversized message), the client has kLeaveTime to take what is
// still on its way, our close frame last, and to close its end; then the socket is closed anyway,
// also when the client never reads. What it sends meanwhile is read and dropped, so that our close
// does not reset the connection under data it has yet to read. The bus is long free by then.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "tessiva/net/asio.hpp"

namespace tessiva::net {

inline constexpr auto kLeaveTime = std::chrono::seconds(5);

class LeaveTime {
 public:
  using Clock = std::chrono::steady_clock;

  LeaveTime(asio::io_context& ioc, tcp::socket& socket) : socket_(socket), timer_(ioc) {}

  // The client's close message was read: its time starts now, while our close frame may still be
  // stuck behind output it does not read.
  void start();
  // Our close frame is out and our sending side shut down: the client's last seconds (counted from
  // start(), if it came first), reading and dropping what it sends until it closes its end.
  void linger();
  // Closes the socket now, which also ends whatever is outstanding on it.
  void close_now();

 private:
  void arm();
  void drain();

  tcp::socket& socket_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> leave_by_;
  std::array<char, 1024> drain_buf_{};
};

}  // namespace tessiva::net
