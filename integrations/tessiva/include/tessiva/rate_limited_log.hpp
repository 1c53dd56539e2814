// Logs of events that may come in a flood, kept to a few lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessiva {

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

}  // namespace tessiva
