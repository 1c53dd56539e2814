// The wait for a cached reply: how often it looks, when it gives up, what it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "motor_core/deadline.hpp"
#include "motor_core/wait.hpp"

using namespace motor_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class Outcome { Value, Empty, Error };

struct WaitCase {
  const char* name;
  std::chrono::nanoseconds timeout;   // deadline_after(start, timeout); <= 0 means already over
  std::chrono::nanoseconds interval;
  int value_at;                       // look number (1-based) that finds the value; 0 = never
  int error_at;                       // look number that fails; 0 = never
  Outcome outcome;
  int looks;                          // exact number of looks, or the least when at_least
  bool at_least;
  std::chrono::nanoseconds min_elapsed;
};

// Upper bounds are loose (a busy machine oversleeps); lower bounds are what the helper promises.
constexpr WaitCase kCases[] = {
    {"value at the first look returns without sleeping", 5s, 50ms, 1, 0, Outcome::Value, 1, false, 0ms},
    {"deadline already over still looks once", -1ms, 50ms, 0, 0, Outcome::Empty, 1, false, 0ms},
    {"zero time-out still looks once", 0ms, 50ms, 0, 0, Outcome::Empty, 1, false, 0ms},
    {"deadline already over takes a value found at that look", -1ms, 50ms, 1, 0, Outcome::Value, 1, false, 0ms},
    {"value at the third look comes after two sleeps", 5s, 20ms, 3, 0, Outcome::Value, 3, false, 40ms},
    {"the look after the last sleep decides", 100ms, 150ms, 2, 0, Outcome::Value, 2, false, 150ms},
    {"nothing ever: gives up only once the deadline passed", 100ms, 10ms, 0, 0, Outcome::Empty, 2, true, 100ms},
    {"an error ends the wait at once", 5s, 50ms, 0, 1, Outcome::Error, 1, false, 0ms},
    {"an error after a sleep is returned as it is", 5s, 10ms, 0, 2, Outcome::Error, 2, false, 10ms},
};

TEST(WaitForCached, LooksSleepsAndGivesUpAsTabled) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int looks = 0;
    const auto start = Clock::now();
    const auto deadline = deadline_after(start, c.timeout);
    Result<std::optional<int>> got = wait_for_cached(deadline, c.interval, [&]() -> Result<std::optional<int>> {
      ++looks;
      if (looks == c.error_at) return fail(MotorError::io("cache lock poisoned"));
      if (looks == c.value_at) return std::optional<int>(42);
      return std::optional<int>{};
    });
    const auto elapsed = Clock::now() - start;

    switch (c.outcome) {
      case Outcome::Value:
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::optional<int>(42));
        break;
      case Outcome::Empty:
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
        EXPECT_GE(Clock::now(), deadline) << "gave up before the deadline";
        break;
      case Outcome::Error:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), MotorError::io("cache lock poisoned"));
        break;
    }
    if (c.at_least) EXPECT_GE(looks, c.looks);
    else EXPECT_EQ(looks, c.looks);
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(WaitForCached, PlainOptionalLooksWorkTheSameWay) {
  int looks = 0;
  const auto start = Clock::now();
  std::optional<std::string> got = wait_for_cached(deadline_after(start, 5s), 15ms, [&]() -> std::optional<std::string> {
    return ++looks == 2 ? std::optional<std::string>("reply") : std::nullopt;
  });
  EXPECT_EQ(got, std::optional<std::string>("reply"));
  EXPECT_EQ(looks, 2);
  EXPECT_GE(Clock::now() - start, 15ms);

  looks = 0;
  got = wait_for_cached(deadline_after(Clock::now(), 0ms), 1s, [&]() -> std::optional<std::string> {
    ++looks;
    return std::nullopt;
  });
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(looks, 1);
}

}  // namespace
