// The networking library as the connection side uses it: namespace aliases and the texts of
// endpoints and socket errors (the WebSocket stream type is in peer_stream.hpp). Only the
// networking files include it (handshake.cpp, connection.cpp, listener.cpp, message_loop.cpp and
// the loop's pieces idle_watch.cpp, leave_time.cpp, own_thread_op.cpp), and tessiva_net compiles
// those as one translation unit, so Asio and Beast are parsed once per build.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <system_error>

#include "motor_core/text.hpp"

namespace tessiva::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// "127.0.0.1:9002", "[::1]:9002".
inline std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// "Too many open files (os error 24)".
inline std::string os_error_text(int err) { return motor_core::os_error_text(err); }

// An operating-system error as above; any other error by its message alone.
inline std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return motor_core::os_error_text(ec.value());
  return ec.message();
}

}  // namespace tessiva::net
