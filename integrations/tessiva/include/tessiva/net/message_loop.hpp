// The message/tick loop of one connection whose WebSocket upgrade is done.
//
// Runs on the connection's own thread until the connection ends, on the event loop given to it;
// it owns the connection's session and streams for that time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "tessiva/args.hpp"
#include "tessiva/net/peer_stream.hpp"
#include "tessiva/net/connection.hpp"

namespace tessiva::net {

// Sends the connected event, then serves messages and ticks until the connection ends. Returns
// the text that ended it, or nothing when the client closed the connection.
std::optional<std::string> run_message_loop(asio::io_context& ioc, Ws& ws, const tessiva::ServerConfig& config,
                                            const ConnectionHooks& hooks, std::string peer);

}  // namespace tessiva::net
