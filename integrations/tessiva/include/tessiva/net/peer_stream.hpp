// The client's TCP socket as the WebSocket stream uses it, with two additions the connection loop
// needs to know when a client is gone:
//
// - It notes when bytes last came from the client (a message, a pong, a fragment of a long
//   message: anything), and, while the loop asks for it, when the client last took bytes of ours.
// - Its teardown, which the WebSocket library runs after sending its close frame (a close message,
//   a protocol error, an oversized message), only shuts down our sending side. The library's own
//   teardown for a socket waits for the client to close its end, without a time limit, and the
//   read that met the end completes only then: a client that keeps its socket open would keep
//   the session, the bus and the thread. Here the read completes at once, the session goes, and
//   the loop gives the client a bounded time to leave.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>
#include <cstddef>

#include "tessiva/net/asio.hpp"

namespace tessiva::net {

class PeerStream {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = tcp::socket::executor_type;

  explicit PeerStream(tcp::socket socket) : sock_(std::move(socket)), last_heard_(Clock::now()) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  const tcp::socket& next_layer() const noexcept { return sock_; }

  // When the client last sent bytes, or took bytes of ours while writes count.
  Clock::time_point last_heard() const { return last_heard_; }
  // Whether a write that makes progress counts as hearing from the client. While the loop reads
  // nothing it cannot hear a pong; the client taking our output is then the sign that it is there.
  // While a read waits, writes do not count: a dead link takes bytes until the buffers are full.
  void count_writes(bool on) { count_writes_ = on; }

  // Blocking calls, for the upgrade.
  template <class Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
    return note(sock_.read_some(b, ec), true);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return note(sock_.read_some(b), true);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, beast::error_code& ec) {
    return note(sock_.write_some(b, ec), false);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    return note(sock_.write_some(b), false);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(Transfer<Buffers, true>{*this, b}, token,
                                                                           sock_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(Transfer<Buffers, false>{*this, b}, token,
                                                                           sock_);
  }

  // Teardown after the library's close frame: the sending side is shut down (the client sees the
  // end of the stream after everything written before), and that is all. A failure to shut down
  // is not reported: the connection ends anyway, and the reason stays the one the read met.
  friend void teardown(beast::role_type, PeerStream& s, beast::error_code& ec) {
    s.sock_.shutdown(tcp::socket::shutdown_send, ec);
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(beast::role_type, PeerStream& s, Handler&& handler) {
    beast::error_code ignored;
    s.sock_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
  }

 private:
  template <class Buffers, bool Read>
  struct Transfer {
    PeerStream& s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if constexpr (Read) s.sock_.async_read_some(buffers, std::move(self));
        else s.sock_.async_write_some(buffers, std::move(self));
        return;
      }
      s.note(n, Read);
      self.complete(ec, n);
    }
  };

  std::size_t note(std::size_t n, bool read) {
    if (n > 0 && (read || count_writes_)) last_heard_ = Clock::now();
    return n;
  }

  tcp::socket sock_;
  Clock::time_point last_heard_;
  bool count_writes_ = false;
};

// A connection's WebSocket stream.
using Ws = websocket::stream<PeerStream>;

}  // namespace tessiva::net
