// QUILLOMARIN_BULK_OP_GAP_MS is read once per process, so each value is checked in a fresh
// process (GoogleTest's thread-safe death-test style re-executes this binary).
#include <gtest/gtest.h>

#include <cstdlib>

#include "motor_core/controller.hpp"
#include "fake_device.hpp"
#include "test_support/sim_bus.hpp"

using namespace motor_core;
using namespace std::chrono_literals;

namespace {
// Enables three devices and exits 0 when the process-wide gap is `gap` and every pause between
// motors lasted at least that long.
[[noreturn]] void check_pauses(const char* env, std::chrono::nanoseconds gap) {
  if (env) ::setenv("QUILLOMARIN_BULK_OP_GAP_MS", env, 1);
  else ::unsetenv("QUILLOMARIN_BULK_OP_GAP_MS");
  auto hub = test_support::SimBusHub::create();
  CoreController core(hub->endpoint());
  CallLog log;
  for (uint16_t id : {3, 1, 2}) (void)core.add_device(std::make_shared<FakeDevice>(id, 0x10 + id, core.bus(), &log));
  if (!core.enable_all()) std::exit(3);
  std::lock_guard lk(log.mu);
  if (log.calls.size() != 3) std::exit(4);
  for (int i = 1; i < 3; ++i) {
    const auto d = log.calls[i].second - log.calls[i - 1].second;
    if (d < gap) std::exit(5);
  }
  // Changing the variable later in the process has no effect.
  ::setenv("QUILLOMARIN_BULK_OP_GAP_MS", "77", 1);
  std::exit(core.bulk_op_gap() == gap ? 0 : 6);
}
}  // namespace

class BulkGap : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BulkGap, DefaultIsTwoMilliseconds) { EXPECT_EXIT(check_pauses(nullptr, 2ms), testing::ExitedWithCode(0), ""); }
TEST_F(BulkGap, ZeroRemovesThePauses) { EXPECT_EXIT(check_pauses("0", 0ms), testing::ExitedWithCode(0), ""); }
TEST_F(BulkGap, ExplicitValueWithPlus) { EXPECT_EXIT(check_pauses("+25", 25ms), testing::ExitedWithCode(0), ""); }
TEST_F(BulkGap, MalformedValueFallsBackToDefault) {
  EXPECT_EXIT(check_pauses("25ms", 2ms), testing::ExitedWithCode(0), "");
}
