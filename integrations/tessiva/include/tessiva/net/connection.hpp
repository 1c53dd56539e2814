// One WebSocket connection, from the accepted socket to its end: handshake with authorisation,
// the connected event, then the loop over incoming messages and ticks.
//
// Lifecycle and threads: each accepted socket the door lets in gets a thread of its own
// (listener.cpp) that runs serve_socket to the end. That thread owns the connection's event loop, its session and its
// streams; ops and ticks run on it one at a time, so a bus wait holds up this connection only.
// The one other thread a connection may have is a threaded op's (a scan that reports its
// progress), which shares nothing with it but its progress channel (progress_channel.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva/args.hpp"
#include "tessiva/net/front_door.hpp"
#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::net {

struct ConnectionHooks {
  // When set, runs in place of the threaded op's own body (a scan that reports its progress) on
  // the op's thread; tests script a scan with it.
  std::function<OpResult(const Json&, const Target&, scan::ProgressSender*)> progress_scan;
  // Called at the start of every tick, before its actions (lets tests watch the tick clock).
  std::function<void()> on_tick;
};

// The start of the text that ends a connection which could not be set up (no descriptors for its
// event loop once it was admitted): "connection setup failed: Too many open files (os error 24)".
// Such a client has been given the server-full answer (handshake.hpp).
inline constexpr std::string_view kSetupFailedPrefix = "connection setup failed: ";

// How a connection ended, and at which stage: each has its own log.
struct ConnectionEnd {
  enum class Stage {
    Setup,    // no event loop for it; `error` (without kSetupFailedPrefix) says why
    Upgrade,  // it ended before its upgrade was done
    Session,  // it was served
  };
  Stage stage = Stage::Session;
  // What ended it; nothing when the client closed its session, or was dropped unanswered for
  // not finishing its upgrade in time, or was refused for want of a session's place (that
  // refusal has its own log line).
  std::optional<std::string> error;
  // An end before the upgrade that refused the request (its token, its origin, its form, its
  // size): which of the door's logs it goes to.
  std::optional<DoorLog> refusal = std::nullopt;
};

// One connection on an accepted TCP socket, which it owns and closes, with its standing at the
// door (front_door.hpp). Blocks until the connection ends.
ConnectionEnd serve_socket(int fd, const tessiva::ServerConfig& config, DoorPass& pass,
                           const ConnectionHooks& hooks = {});

// The same for a connection on its own, with no door: the text that ended it (a setup failure
// with kSetupFailedPrefix), or nothing.
std::optional<std::string> handle_socket(int fd, const tessiva::ServerConfig& config,
                                         const ConnectionHooks& hooks = {});

// The session-end line of a finished connection, when it ended with an error.
void log_session_end(const std::optional<std::string>& result);

}  // namespace tessiva::net
