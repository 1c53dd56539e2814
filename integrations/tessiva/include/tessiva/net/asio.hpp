// The networking library as the connection side uses it: namespace aliases and the texts of
// endpoints, peers and socket errors (the WebSocket stream type is in peer_stream.hpp). Only the
// networking files include it (handshake.cpp, connection.cpp, listener.cpp, message_loop.cpp and
// the loop's pieces idle_watch.cpp, leave_time.cpp, own_thread_op.cpp), and tessiva_net compiles
// those as one translation unit, so Asio and Beast are parsed once per build.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <optional>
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

// The peer of a connected socket as above, or nothing when it has none any more.
inline std::optional<std::string> peer_text(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  tcp::endpoint ep;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len > ep.capacity()) return std::nullopt;
  std::memcpy(ep.data(), &peer, len);
  ep.resize(len);
  return endpoint_text(ep);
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
