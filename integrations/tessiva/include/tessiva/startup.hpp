// Start-up rules and console output of the server program: the environment it reads, the
// access-token rule, the banner, and whole-line writes that any thread may make.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva/args.hpp"

namespace tessiva {

inline constexpr std::string_view kTokenEnv = "QUILLOMARIN_WS_TOKEN";
inline constexpr std::string_view kDebugEnv = "QUILLOMARIN_WS_DEBUG";
// Browser origins allowed besides loopback ones; read for every connection, like the token.
inline constexpr std::string_view kAllowedOriginsEnv = "QUILLOMARIN_WS_ALLOWED_ORIGINS";

// How long a connected client may answer nothing, in milliseconds: a client silent for half of it
// gets a ping, one silent for all of it is taken as lost. Read for every connection.
inline constexpr std::string_view kIdleTimeoutEnv = "QUILLOMARIN_WS_IDLE_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{20000};
// The longest idle time taken; a larger value is cut to it.
inline constexpr std::chrono::milliseconds kMaxIdleTimeout{24 * 3600 * 1000};

// The idle time a value of QUILLOMARIN_WS_IDLE_TIMEOUT_MS gives: a whole number of milliseconds
// (unsigned decimal, as the other numeric variables) from 1 up, cut to kMaxIdleTimeout; unset,
// 0 or anything else gives kDefaultIdleTimeout.
std::chrono::milliseconds idle_timeout_of(const char* value);
// From the environment, now.
std::chrono::milliseconds idle_timeout();
// "20s", or "1500ms" when the time is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds t);

// The variable's value when it exists and is valid UTF-8 (the empty text included).
std::optional<std::string> env_text(std::string_view name);

// Debug output is on while QUILLOMARIN_WS_DEBUG is set to any text; read anew at every use.
bool debug_enabled();

// "127.0.0.1:", "[::1]:" and "localhost:" prefixes, byte for byte.
bool bind_is_loopback(std::string_view bind);

// A server reachable from other hosts must not start without a token. An empty token would let
// any client in (an empty header matches it), so it counts as missing here.
// Returns the start-up error text, or nothing when the server may start.
std::optional<std::string> check_token_rule(std::string_view bind, const std::optional<std::string>& token);

// Ordinary ways for a client to go away: logged as "session closed", not as an error.
bool is_benign_ws_disconnect(std::string_view text);

// The start-up error line's text: the error in double quotes, with quotes, backslashes and
// control characters escaped so that it stays one line.
std::string quoted_error(std::string_view text);

std::string banner_line(const commands::ServerConfig& cfg);

// The log of the accept loop's passing failures. Out of descriptors, accept fails at every retry,
// ten times a second for as long as the shortage lasts; one line each would bury everything else.
// The first failure gets its line; later ones are counted and summed up in at most one line per
// interval. Failures not yet summed up when the shortage ends go into the next line, whenever
// that comes; after a quiet interval a new failure is a first one again.
class AcceptFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::seconds(5);

  // The line to write for a failure with error text `error` at `now`, or nothing.
  std::optional<std::string> failed(std::string_view error, Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unreported_ = 0;
};

// Each line is written whole and flushed, so lines of different connections never interleave.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace tessiva
