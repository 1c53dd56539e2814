// The connection's tick clock and its choice between the two event sources. Plain values owned by
// the connection's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace tessiva::net {

// An interval clock on a fixed grid: deadlines lie at start + k periods, the first one at the
// start. A tick that comes due while the loop is busy fires once, late, as soon as the loop is
// free; deadlines that passed meanwhile are skipped, not replayed. A replay would put a burst of
// stale frames on the bus after every long op (hundreds after a few seconds at 10 ms), taking bus
// time from every other motor for commands that are already out of date. Taking a tick moves the
// next deadline to the first grid point after that moment, so the phase never drifts.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, std::uint64_t period_ms) : next_(start), period_(to_period(period_ms)) {}

  bool due(Clock::time_point now) const { return now >= next_; }
  Clock::time_point next() const { return next_; }

  // Takes the tick due at `now`, if one is: however many deadlines have passed, they count as
  // one. Returns whether a tick was due. A period too long for the clock saturates: the next
  // deadline then never comes.
  bool take_due(Clock::time_point now) {
    if (!due(now)) return false;
    const auto passed = (now - next_) / period_;  // whole periods since the deadline
    const auto span = period_ * passed;
    next_ = next_ > Clock::time_point::max() - span ? Clock::time_point::max() : next_ + span;
    next_ = next_ > Clock::time_point::max() - period_ ? Clock::time_point::max() : next_ + period_;
    return true;
  }

 private:
  // The grid needs a period of at least 1 ms (the command line refuses 0 already).
  static Clock::duration to_period(std::uint64_t ms) {
    ms = ms == 0 ? 1 : ms;
    using Ms = std::chrono::duration<std::uint64_t, std::milli>;
    constexpr auto max_ms = std::chrono::duration_cast<Ms>(Clock::duration::max()).count();
    if (ms >= max_ms) return Clock::duration::max();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }

  Clock::time_point next_;
  Clock::duration period_;
};

enum class Source { None, Message, Tick };

// A seed for choose_source's coin: from the system's entropy, or from the clock without it.
inline std::uint_fast32_t source_seed() {
  try {
    return std::random_device{}();
  } catch (...) {
    return static_cast<std::uint_fast32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// When both sources are ready each gets the turn with probability one half, so a flood of
// messages cannot starve the tick, nor a backlog of ticks the messages.
template <class Rng>
Source choose_source(bool message_ready, bool tick_ready, Rng& rng) {
  if (message_ready && tick_ready) return std::bernoulli_distribution(0.5)(rng) ? Source::Message : Source::Tick;
  if (message_ready) return Source::Message;
  if (tick_ready) return Source::Tick;
  return Source::None;
}

}  // namespace tessiva::net
