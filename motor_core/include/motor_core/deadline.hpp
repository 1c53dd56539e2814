// Deadlines for waits whose time-out the caller chooses (often straight from a request).
#pragma once

#include <chrono>

namespace motor_core {

// start + timeout on the steady clock. A time-out of zero or less is over at `start`; one too
// large for the clock ends at the clock's last instant instead of wrapping around into the past.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                            std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (timeout <= std::chrono::nanoseconds::zero()) return start;
  if (timeout >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

// The same, counted from now.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  return deadline_after(std::chrono::steady_clock::now(), timeout);
}

}  // namespace motor_core
