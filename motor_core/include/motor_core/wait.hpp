// Waiting for a reply that the polling thread stores. Drivers never receive frames while they
// wait: they send the request, then look at the motor's cache (or a counter) with a fixed sleep
// between looks until the reply is there or the deadline passes.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>

#include "motor_core/error.hpp"
#include "motor_core/op_scope.hpp"

namespace motor_core {

namespace wait_detail {
template <class T>
bool settled(const std::optional<T>& got) {
  return got.has_value();
}
template <class T>
bool settled(const Result<std::optional<T>>& got) {
  return !got || got->has_value();
}
}  // namespace wait_detail

// Calls `look` at once and then after every `interval` of sleep, until it yields a value or
// `deadline` (motor_core::deadline_after) has passed:
//   look; value -> done; deadline passed -> give up; sleep `interval`; look again ...
// So the first look happens even when the deadline is already over, and the look after the last
// sleep still decides: a reply stored during that sleep is taken, not reported as missing.
//
// `look` returns std::optional<T> (the value, or nothing yet) or Result<std::optional<T>> (an
// error, for example a broken cache lock, ends the wait at once). The result has the type `look`
// returns and is empty when the deadline passed first; the caller words its own time-out.
// `look` runs with no lock held by the helper, and must not hold one when it returns.
//
// Inside an OpScope the deadline is cut to the scope's, and a stopped scope (its client gone)
// ends the wait as the deadline would, after the same first look.
template <class Look>
auto wait_for_cached(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds interval, Look&& look)
    -> std::invoke_result_t<Look&> {
  const auto until = op_deadline(deadline);
  for (;;) {
    auto got = look();
    if (wait_detail::settled(got)) return got;
    if (std::chrono::steady_clock::now() >= until || op_stopped()) return got;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace motor_core
