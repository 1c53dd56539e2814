/*
 * Wraps a Boost.Beast WebSocket stream as a blocking, single-threaded test client. Each call
 * starts an async operation and runs the private io_context until the operation's handler reports
 * back or a deadline passes. Handlers call ioc.stop() so run_for returns as soon as there is
 * something to check. Incoming messages, closes, errors and pongs become WsEvent values queued in
 * Impl::events; next pops them and starts a read only when the queue is empty. connect builds the
 * whole Impl; the other methods expect it connected.
 */
#include "tessiva_tests/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

namespace tessiva_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Gives the kind word used in next_text's "<kind:data>" fallback.
std::string_view kind_name(WsEvent::Kind k) {
  switch (k) {
    case WsEvent::Kind::Text: return "text";
    case WsEvent::Kind::Binary: return "binary";
    case WsEvent::Kind::Pong: return "pong";
    case WsEvent::Kind::Closed: return "closed";
    case WsEvent::Kind::Error: return "error";
    case WsEvent::Kind::Timeout: return "timeout";
  }
  return "?";
}

struct WsClient::Impl {
  net::io_context ioc{1};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  // Keeps at most one async_read in flight, the one read at a time Beast allows.
  bool read_pending = false;
  std::deque<WsEvent> events;

  // Runs the event loop until `done` holds or the time is up.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // A stopped context returns from run_for at once, so it is restarted before each round.
      ioc.restart();
      ioc.run_for(deadline - now);
    }
    return true;
  }

  void start_read() {
    if (read_pending) return;
    read_pending = true;
    // A read that outlasts next's timeout stays in flight, and its result is queued during a later
    // run. A close becomes Closed with the peer's close code as text, such as "1000".
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      read_pending = false;
      if (ec == websocket::error::closed) events.push_back({WsEvent::Kind::Closed, std::to_string(ws.reason().code)});
      else if (ec) events.push_back({WsEvent::Kind::Error, ec.message()});
      else
        events.push_back({ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                          beast::buffers_to_string(buf.data())});
      buf.consume(buf.size());
      ioc.stop();
    });
  }

  template <class Start>
  bool write_op(Start start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
      done = true;
      result = ec;
      ioc.stop();
    });
    run_until([&] { return done; }, std::chrono::seconds(10));
    return done && !result;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

// The timeout covers connect and handshake together. host must be a literal address, since
// make_address does not resolve names. fail sets the error text, closes the TCP socket and returns
// nullptr.
std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, const Headers& headers, std::string* error,
                                            const std::string& host, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  auto fail = [&](const std::string& text) -> std::unique_ptr<WsClient> {
    if (error) *error = text;
    beast::error_code ignored;
    impl->ws.next_layer().close(ignored);
    return nullptr;
  };

  beast::error_code ec;
  const auto addr = net::ip::make_address(host, ec);
  if (ec) return fail(ec.message());
  bool done = false;
  impl->ws.next_layer().async_connect(tcp::endpoint(addr, port), [&](beast::error_code e) {
    ec = e;
    done = true;
    impl->ioc.stop();
  });
  if (!impl->run_until([&] { return done; }, left())) return fail("connect timed out");
  if (ec) return fail(ec.message());
  // Turns off Nagle's algorithm so small frames go out at once.
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);

  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // req.set replaces any header of the same name, including ones Beast sets itself.
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // IPv6 literals get brackets: host "::1" with port 9002 gives "[::1]:9002".
  const std::string host_header = (addr.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  done = false;
  impl->ws.async_handshake(host_header, "/", [&](beast::error_code e) {
    ec = e;
    done = true;
    impl->ioc.stop();
  });
  if (!impl->run_until([&] { return done; }, left())) return fail("handshake timed out");
  if (ec) return fail(ec.message());

  // Beast calls this during reads, so pongs are seen only while a read is pending; stop wakes a
  // waiting next. The raw pointer stays valid because Impl sits on the heap and its owner moves
  // into the client.
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      raw->events.push_back({WsEvent::Kind::Pong, std::string(payload)});
      raw->ioc.stop();
    }
  });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send_text(std::string_view text) {
  // The message type applies to later writes, so send_text and send_binary each set it before
  // writing.
  impl_->ws.text(true);
  return impl_->write_op([&](auto handler) { impl_->ws.async_write(net::buffer(text), handler); });
}

bool WsClient::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  return impl_->write_op([&](auto handler) { impl_->ws.async_write(net::buffer(bytes), handler); });
}

bool WsClient::ping(std::string_view payload) {
  websocket::ping_data data(payload.begin(), payload.end());
  return impl_->write_op([&](auto handler) { impl_->ws.async_ping(data, handler); });
}

WsEvent WsClient::next(std::chrono::milliseconds timeout) {
  // Queued events are returned without reading; a timeout returns Timeout and leaves the read
  // pending.
  if (impl_->events.empty()) {
    impl_->start_read();
    impl_->run_until([&] { return !impl_->events.empty(); }, timeout);
  }
  if (impl_->events.empty()) return {WsEvent::Kind::Timeout, {}};
  WsEvent e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::string WsClient::next_text(std::chrono::milliseconds timeout) {
  WsEvent e = next(timeout);
  if (e.kind == WsEvent::Kind::Text) return e.data;
  // Other results read as "<kind:data>": a normal close gives "<closed:1000>" and a timeout
  // "<timeout:>".
  return "<" + std::string(kind_name(e.kind)) + ":" + e.data + ">";
}

bool WsClient::close() {
  const bool sent =
      impl_->write_op([&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
  return sent;
}

void WsClient::drop_fin() {
  beast::error_code ec;
  // Drops the TCP connection with FIN and sends no WebSocket close frame.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

void WsClient::drop_rst() {
  beast::error_code ec;
  // Zero linger makes close send RST.
  impl_->ws.next_layer().set_option(net::socket_base::linger(true, 0), ec);
  impl_->ws.next_layer().close(ec);
}

std::uint16_t WsClient::local_port() const {
  beast::error_code ec;
  // Errors are ignored; a failed lookup returns the port of a default endpoint.
  return impl_->ws.next_layer().local_endpoint(ec).port();
}

}  // namespace tessiva_test
