// The op-wide limits: one deadline over every wait of an op, a probe that ends the waits once the
// op's client is gone, nesting, and nothing changed without a scope.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "motor_core/deadline.hpp"
#include "motor_core/op_scope.hpp"
#include "motor_core/wait.hpp"

using namespace motor_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A wait that never finds anything; returns how many looks it made.
int wait_for_nothing(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                     const std::function<void(int)>& on_look = nullptr) {
  int looks = 0;
  auto got = wait_for_cached(deadline_after(timeout), interval, [&]() -> std::optional<int> {
    ++looks;
    if (on_look) on_look(looks);
    return std::nullopt;
  });
  EXPECT_FALSE(got.has_value());
  return looks;
}

TEST(OpScope, WithoutAScopeEveryWaitKeepsItsOwnDeadline) {
  ASSERT_EQ(OpScope::current(), nullptr);
  const auto own = Clock::now() + 123ms;
  EXPECT_EQ(op_deadline(own), own);
  EXPECT_EQ(op_deadline(Clock::time_point::max()), Clock::time_point::max());
  EXPECT_FALSE(op_stopped());
  const auto start = Clock::now();
  wait_for_nothing(100ms, 5ms);
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(OpScope, CutsEveryWaitToItsDeadlineTogether) {
  const auto start = Clock::now();
  OpScope scope(start + 150ms);
  EXPECT_EQ(OpScope::current(), &scope);
  // A later deadline is cut to the scope's, an earlier one stays.
  EXPECT_EQ(op_deadline(start + 5s), start + 150ms);
  EXPECT_EQ(op_deadline(start + 10ms), start + 10ms);
  EXPECT_EQ(op_deadline(Clock::time_point::max()), start + 150ms);

  // Four waits of 5 s each, as an op with a read and three read-backs: together they end with
  // the scope, not after 20 s.
  for (int i = 0; i < 4; ++i) wait_for_nothing(5s, 2ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 4s);
  EXPECT_TRUE(op_stopped());
  // A wait begun after the deadline still looks once, so a reply already cached is taken.
  const auto got = wait_for_cached(deadline_after(5s), 2ms, [] { return std::optional<int>(7); });
  EXPECT_EQ(got, std::optional<int>(7));
  EXPECT_EQ(wait_for_nothing(5s, 2ms), 1);
}

TEST(OpScope, AGoneClientEndsTheWaitAtItsNextLook) {
  std::atomic<bool> gone{false};
  OpScope scope(Clock::time_point::max(), [&] { return gone.load(); });
  EXPECT_FALSE(op_stopped());
  const auto start = Clock::now();
  // The client goes during the third look; the wait ends at the probe's next turn, long before
  // its own 30 s.
  const int looks = wait_for_nothing(30s, 1ms, [&](int look) {
    if (look == 3) gone = true;
  });
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(looks, 3);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(op_stopped());
  // Seen gone once, the scope stays stopped whatever the probe says later.
  gone = false;
  EXPECT_TRUE(op_stopped());
  EXPECT_EQ(wait_for_nothing(30s, 1ms), 1);
}

TEST(OpScope, AsksItsProbeAtMostOncePerInterval) {
  int probes = 0;
  // The deadline is set from the start: a start read after the deadline was set lies a little
  // later, and the wait measured from it could come out microseconds short of 200 ms.
  const auto start = Clock::now();
  OpScope scope(start + 200ms, [&] {
    ++probes;
    return false;
  });
  wait_for_nothing(5s, 200us);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 200ms);
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, elapsed / OpScope::kProbeEvery + 1) << probes << " probes in " << elapsed / 1ms << " ms";
}

TEST(OpScope, NestedScopesKeepTheOuterLimits) {
  const auto start = Clock::now();
  bool outer_gone = false;
  bool inner_gone = false;
  {
    OpScope outer(start + 10s, [&] { return outer_gone; });
    {
      // An inner scope cannot outlive its outer one, but may end sooner.
      OpScope later(start + 60s);
      EXPECT_EQ(later.deadline(), start + 10s);
      EXPECT_EQ(OpScope::current(), &later);
      OpScope sooner(start + 1s, [&] { return inner_gone; });
      EXPECT_EQ(sooner.deadline(), start + 1s);
      EXPECT_EQ(op_deadline(start + 5s), start + 1s);
      EXPECT_FALSE(op_stopped());
      // The outer client's going stops the inner scopes too.
      outer_gone = true;
      std::this_thread::sleep_for(OpScope::kProbeEvery);
      EXPECT_TRUE(op_stopped());
      EXPECT_TRUE(later.stopped());
    }
    EXPECT_EQ(OpScope::current(), &outer);
    EXPECT_EQ(op_deadline(start + 60s), start + 10s);
  }
  EXPECT_EQ(OpScope::current(), nullptr);

  {
    // An inner client's going leaves the outer scope running.
    OpScope outer(start + 10s);
    {
      OpScope inner(start + 10s, [&] { return inner_gone; });
      inner_gone = true;
      EXPECT_TRUE(op_stopped());
    }
    EXPECT_FALSE(op_stopped());
  }
  EXPECT_EQ(OpScope::current(), nullptr);
}

TEST(OpScope, BelongsToItsOwnThreadOnly) {
  OpScope scope(Clock::now() - 1ms, [] { return true; });
  EXPECT_TRUE(op_stopped());
  std::optional<Clock::time_point> seen;
  bool stopped_there = true;
  const OpScope* current_there = &scope;
  const auto own = Clock::now() + 1h;
  std::thread([&] {
    current_there = OpScope::current();
    seen = op_deadline(own);
    stopped_there = op_stopped();
  }).join();
  EXPECT_EQ(current_there, nullptr);
  EXPECT_EQ(seen, own);
  EXPECT_FALSE(stopped_there);
}

}  // namespace
