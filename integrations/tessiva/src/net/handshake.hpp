// The WebSocket upgrade of one accepted socket, with the access-token check of the upgrade
// request. Runs on the connection's thread, blocking, before its event loop starts.
#pragma once

#include <optional>
#include <string>

#include "tessiva/net/asio.hpp"

namespace tessiva::router {

// Reads the upgrade request, checks the token when one is set (a refused client gets a 401 and
// the error "HTTP error: 401 Unauthorized") and completes the handshake. Returns the text that
// ended it, or nothing when the WebSocket is open.
std::optional<std::string> accept_websocket(Ws& ws, const std::optional<std::string>& token);

}  // namespace tessiva::router
