// The WebSocket upgrade of one accepted socket, with the origin and access-token checks of the
// upgrade request. Runs on the connection's thread, blocking, before its event loop starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tessiva/net/peer_stream.hpp"

namespace tessiva::router {

// Until its upgrade is done a client holds a thread and a few descriptors; one that is silent or
// sends its request a byte at a time is dropped when this time is up. Long enough for any client
// on a slow link, short enough that a crowd of idle peers is gone soon.
inline constexpr auto kHandshakeDeadline = std::chrono::seconds(5);

// The environment of one upgrade, read just before it.
struct UpgradeChecks {
  std::optional<std::string> token;            // QUILLOMARIN_WS_TOKEN
  std::optional<std::string> allowed_origins;  // QUILLOMARIN_WS_ALLOWED_ORIGINS
};

struct UpgradeEnd {
  enum class Kind {
    Open,      // the WebSocket is open
    Failed,    // refused or failed; `error` says how
    TimedOut,  // the request was not complete by the deadline; the client is dropped unanswered
  };
  Kind kind = Kind::Open;
  std::string error;
};

// Reads the upgrade request (at most kHandshakeDeadline from the call), refuses a browser origin
// that is not allowed (403, error "HTTP error: 403 Forbidden"), then a client without the token
// when one is set (401, error "HTTP error: 401 Unauthorized"), and completes the handshake.
UpgradeEnd accept_websocket(Ws& ws, const UpgradeChecks& checks);

}  // namespace tessiva::router
