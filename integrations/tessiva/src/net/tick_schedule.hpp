// The connection's tick clock and its choice between the two event sources. Plain values owned by
// the connection's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace tessiva::router {

// An interval clock that never skips: after a long op the missed ticks come due back to back,
// each deadline being the previous one plus the period. The first tick is due at the start.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, std::uint64_t period_ms) : next_(start), period_(to_period(period_ms)) {}

  bool due(Clock::time_point now) const { return now >= next_; }
  Clock::time_point next() const { return next_; }

  // A period too long for the clock saturates: the deadline then never comes.
  void advance() {
    next_ = next_ > Clock::time_point::max() - period_ ? Clock::time_point::max() : next_ + period_;
  }

  // Passes over every tick due at `now` at once, keeping the phase: for ticks that would do
  // nothing, so that an idle connection does not wake up just to count them.
  void skip_due(Clock::time_point now) {
    if (!due(now)) return;
    const auto missed = (now - next_) / period_;  // whole periods behind, besides the one due
    const auto span = period_ * missed;
    next_ = next_ > Clock::time_point::max() - span ? Clock::time_point::max() : next_ + span;
    advance();
  }

 private:
  static Clock::duration to_period(std::uint64_t ms) {
    using Ms = std::chrono::duration<std::uint64_t, std::milli>;
    constexpr auto max_ms = std::chrono::duration_cast<Ms>(Clock::duration::max()).count();
    if (ms >= max_ms) return Clock::duration::max();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }

  Clock::time_point next_;
  Clock::duration period_;
};

enum class Source { None, Message, Tick };

// When both sources are ready each gets the turn with probability one half, so a flood of
// messages cannot starve the tick, nor a backlog of ticks the messages.
template <class Rng>
Source choose_source(bool message_ready, bool tick_ready, Rng& rng) {
  if (message_ready && tick_ready) return std::bernoulli_distribution(0.5)(rng) ? Source::Message : Source::Tick;
  if (message_ready) return Source::Message;
  if (tick_ready) return Source::Tick;
  return Source::None;
}

}  // namespace tessiva::router
