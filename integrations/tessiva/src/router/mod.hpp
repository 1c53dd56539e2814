// The WebSocket side of the server: start-up from name resolution on, the accept loop, and the
// life of one connection. Everything that needs the networking library lives behind this header.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tessiva/commands/args.hpp"
#include "tessiva/commands/scan.hpp"
#include "tessiva/json_text.hpp"
#include "tessiva/model.hpp"

namespace tessiva::router {

struct ConnectionHooks {
  // The RobStride scan with progress events; it runs on a thread of its own.
  std::function<OpResult(const Json&, const Target&, commands::ProgressSender*)> robstride_scan =
      commands::cmd_scan_robstride_with_progress;
  // Called at the start of every tick, before its actions (lets tests watch the tick clock).
  std::function<void()> on_tick;
};

// One connection on an accepted TCP socket, which it owns and closes: handshake with
// authorisation, connected event, then the message/tick loop. Returns the text that ended it,
// or nothing when the client closed the connection.
std::optional<std::string> handle_socket(int fd, const commands::ServerConfig& config,
                                         const ConnectionHooks& hooks = {});

// The session-end line of a finished connection, when it ended with an error.
void log_session_end(const std::optional<std::string>& result);

// Resolves and binds `config.bind`, prints the banner and accepts for ever, one thread per
// connection. Returns only with the text of a fatal error.
std::string run_server(const commands::ServerConfig& config);

}  // namespace tessiva::router
