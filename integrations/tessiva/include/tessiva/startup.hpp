// Start-up rules and console output of the server program: the environment it reads, the
// access-token rule, the banner, and whole-line writes that any thread may make.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessiva/args.hpp"

namespace tessiva {

inline constexpr std::string_view kTokenEnv = "QUILLOMARIN_WS_TOKEN";
inline constexpr std::string_view kDebugEnv = "QUILLOMARIN_WS_DEBUG";
// Browser origins allowed besides loopback ones; read for every connection, like the token.
inline constexpr std::string_view kAllowedOriginsEnv = "QUILLOMARIN_WS_ALLOWED_ORIGINS";
// The most connections served at once; read at start-up.
inline constexpr std::string_view kMaxConnectionsEnv = "QUILLOMARIN_WS_MAX_CONNECTIONS";

// Each connection may make the server hold a few MiB at worst (its request, the request's tree
// and the replies it has not taken yet); this many keep the whole server under about 1 GiB.
inline constexpr std::size_t kDefaultMaxConnections = 128;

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

// The variable's value when it exists and is valid UTF-8 (the empty text included).
std::optional<std::string> env_text(std::string_view name);

// The connection cap from the value of QUILLOMARIN_WS_MAX_CONNECTIONS: a whole number of at least
// 1 in decimal, with an optional leading "+"; anything else (or no value) means the default.
std::size_t max_connections_from(const std::optional<std::string>& value);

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

// One kind of event that may come in a flood (a failing accept, a refused client), logged in a
// few lines: the first event gets its line, "{what}: {detail}{tail}"; later ones are counted and
// summed up in at most one line per interval, "{what} N more times in Ts: {detail}{tail}", with the
// detail of the latest. The summary is due once the interval since the last line is over: the next
// event writes it, and so does flush() at that time or later. After a quiet interval with nothing
// unreported, an event is a first one again.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::seconds(5);

  RateLimitedLog(std::string what, std::string tail) : what_(std::move(what)), tail_(std::move(tail)) {}

  // The line to write for an event with text `detail` at `now`, or nothing.
  std::optional<std::string> event(std::string_view detail, Clock::time_point now);
  // The summary of the events not yet reported, once it is due at `now`; else nothing.
  std::optional<std::string> flush(Clock::time_point now);
  // When flush() will have a summary to write, if anything is unreported.
  std::optional<Clock::time_point> flush_due() const;

 private:
  std::string summary(Clock::time_point now);

  std::string what_;
  std::string tail_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unreported_ = 0;
  std::string latest_detail_;
};

// The log of the accept loop's passing failures. Out of descriptors, accept fails for every
// waiting client for as long as the shortage lasts; one line each would bury everything else.
// Lines: "[tessiva] accept failed: {error}; retrying", then
// "[tessiva] accept failed N more times in Ts: {error}; retrying".
class AcceptFailureLog : public RateLimitedLog {
 public:
  AcceptFailureLog() : RateLimitedLog("[tessiva] accept failed", "; retrying") {}
  std::optional<std::string> failed(std::string_view error, Clock::time_point now) { return event(error, now); }
};

// Each line is written whole and flushed, so lines of different connections never interleave.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace tessiva
