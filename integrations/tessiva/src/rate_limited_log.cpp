// The rate-limited logs.
#include "tessiva/rate_limited_log.hpp"

namespace tessiva {

std::optional<std::string> RateLimitedLog::event(std::string_view detail, Clock::time_point now) {
  latest_detail_ = detail;
  // Within kInterval of the last printed line, the event is only counted, and because
  // latest_detail_ is already replaced, a later summary shows the newest detail.
  if (last_line_ && now - *last_line_ < kInterval) {
    ++unreported_;
    return std::nullopt;
  }
  // With nothing suppressed, the plain line is printed and the interval restarts.
  if (unreported_ == 0) {
    last_line_ = now;
    return what_ + ": " + latest_detail_ + tail_;
  }
  // This event and the ones not yet reported, since the last line.
  ++unreported_;
  return summary(now);
}

std::optional<std::string> RateLimitedLog::flush(Clock::time_point now) {
  const auto due = flush_due();
  // Returns nothing until the interval after the last line has passed with events still
  // unreported.
  if (!due || now < *due) return std::nullopt;
  return summary(now);
}

std::optional<RateLimitedLog::Clock::time_point> RateLimitedLog::flush_due() const {
  if (unreported_ == 0 || !last_line_) return std::nullopt;
  return *last_line_ + kInterval;
}

std::string RateLimitedLog::summary(Clock::time_point now) {
  const std::uint64_t count = unreported_;
  // Example: a last line at t=0 and a summary at 7.4 s print "7s", truncated; the reset starts a
  // new interval.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_line_).count();
  unreported_ = 0;
  last_line_ = now;
  return what_ + " " + std::to_string(count) + " more times in " + std::to_string(seconds) + "s: " + latest_detail_ +
         tail_;
}

}  // namespace tessiva
