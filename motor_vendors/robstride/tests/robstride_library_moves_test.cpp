// The run-mode write and the two position moves the C library offers, on the simulated bus with
// no write acknowledgement configured: each parameter write is one type-18 frame.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "robstride_test_rig.hpp"

namespace {

using namespace robstride_test;
using motor_core::MotorError;

// This is the enable frame that pp and csp moves send right after they write the run mode.
const std::string kEnable = "x0300FD01#00 00 00 00 00 00 00 00";

// set_mode writes only parameter 0x7005 as an I8: 5 goes out as 05 and -1 as FF in byte 4. No
// enable is sent, so the simulator stays disabled.
TEST(RobstrideLibraryMoves, SetModeWritesTheRunModeOnly) {
  Rig rig;
  ASSERT_TRUE(rig.motor->set_mode(5));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"x1200FD01#05 70 00 00 05 00 00 00"});
  ASSERT_TRUE(rig.motor->set_mode(-1));
  EXPECT_EQ(rig.sent().back(), "x1200FD01#05 70 00 00 FF 00 00 00");
  EXPECT_FALSE(rig.sim->enabled());
}

TEST(RobstrideLibraryMoves, LimitsAreWrittenOnlyWhenTheyMeanSomething) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool csp;
    float pos, vel, acc;
    std::vector<std::string> frames;
  };
  // pp writes run mode 1 and csp writes run mode 5. Limits are written as magnitudes: velocity -4
  // becomes 4.0 (00 00 80 40) at 0x7024, and acceleration -0.5 becomes 0.5 (00 00 00 3F) at
  // 0x7025. For csp the velocity goes to 0x7017. A zero, NaN or infinite limit is left out
  // entirely, and loc_ref at 0x7016 always comes last.
  const std::vector<Case> cases = {
      {"pp without velocity", false, 1.0f, 0.0f, 5.0f,
       {"x1200FD01#05 70 00 00 01 00 00 00", kEnable, "x1200FD01#25 70 00 00 00 00 A0 40",
        "x1200FD01#16 70 00 00 00 00 80 3F"}},
      {"pp magnitudes", false, 2.0f, -4.0f, -0.5f,
       {"x1200FD01#05 70 00 00 01 00 00 00", kEnable, "x1200FD01#24 70 00 00 00 00 80 40",
        "x1200FD01#25 70 00 00 00 00 00 3F", "x1200FD01#16 70 00 00 00 00 00 40"}},
      {"pp NaN and infinity skipped", false, -1.0f, kNaN, -kInf,
       {"x1200FD01#05 70 00 00 01 00 00 00", kEnable, "x1200FD01#16 70 00 00 00 00 80 BF"}},
      {"csp magnitude", true, -0.5f, -3.0f, 0,
       {"x1200FD01#05 70 00 00 05 00 00 00", kEnable, "x1200FD01#17 70 00 00 00 00 40 40",
        "x1200FD01#16 70 00 00 00 00 00 BF"}},
      {"csp without velocity", true, 0.25f, kInf, 0,
       {"x1200FD01#05 70 00 00 05 00 00 00", kEnable, "x1200FD01#16 70 00 00 00 00 80 3E"}},
  };
  // Each case gets a fresh rig, so its frame log starts empty and the simulator starts disabled.
  for (const auto& c : cases) {
    Rig rig;
    const auto r = c.csp ? rig.motor->send_cmd_pos_vel_csp(c.pos, c.vel)
                         : rig.motor->send_cmd_pos_vel_pp(c.pos, c.vel, c.acc);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(rig.sent(), c.frames) << c.what;
    // Both move kinds leave the motor enabled, unlike send_cmd_pos_vel below.
    EXPECT_TRUE(rig.sim->enabled()) << c.what;
  }
}

// This is the rule the moves use to decide whether to write a limit. A limit counts only when it
// is finite and nonzero, whatever its sign, so even the smallest denormal counts.
TEST(RobstrideLimits, CountOnlyWhenFiniteAndNotZero) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    float limit;
    bool counts;
  };
  const Case cases[] = {{0.0f, false}, {-0.0f, false}, {kNaN, false}, {kInf, false},  {-kInf, false},
                        {kTiny, true}, {-kTiny, true}, {1.0f, true},  {-3.0f, true}, {3.4e38f, true}};
  for (const auto& c : cases) EXPECT_EQ(motor_vendor_robstride::limit_counts(c.limit), c.counts) << c.limit;
}

// The position move of the C library: the run mode written without a read-back and without
// enabling, then the speed limit when it counts, then the target.
TEST(RobstrideLibraryMoves, PositionMoveWithoutEnabling) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float pos, vlim;
    std::vector<std::string> frames;
  };
  // Limit -2 is written to 0x7017 as 2.0 (00 00 00 40). Mode 1 is written, but no enable frame
  // appears in any case.
  const std::vector<Case> cases = {
      {"no limit", 1.0f, 0.0f, {"x1200FD01#05 70 00 00 01 00 00 00", "x1200FD01#16 70 00 00 00 00 80 3F"}},
      {"limit magnitude",
       1.0f,
       -2.0f,
       {"x1200FD01#05 70 00 00 01 00 00 00", "x1200FD01#17 70 00 00 00 00 00 40", "x1200FD01#16 70 00 00 00 00 80 3F"}},
      {"NaN limit", -1.0f, kNaN, {"x1200FD01#05 70 00 00 01 00 00 00", "x1200FD01#16 70 00 00 00 00 80 BF"}},
      {"infinite limit", 0.5f, -kInf, {"x1200FD01#05 70 00 00 01 00 00 00", "x1200FD01#16 70 00 00 00 00 00 3F"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    const auto r = rig.motor->send_cmd_pos_vel(c.pos, c.vlim);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(rig.sent(), c.frames) << c.what;
    EXPECT_FALSE(rig.sim->enabled()) << c.what;
  }
}

// The target in the current run mode: limit when it counts, the gain when given, then loc_ref.
TEST(RobstrideLibraryMoves, PositionTargetWritesLimitGainThenTarget) {
  struct Case {
    const char* what;
    float pos, vlim;
    std::optional<float> gain;
    std::vector<std::string> frames;
  };
  // The gain is written to 0x701E after the limit and before loc_ref. An optional holding 0.0 is
  // still written, whereas a limit of 0.0 is not.
  const std::vector<Case> cases = {
      {"all three",
       0.0f,
       1.0f,
       0.5f,
       {"x1200FD01#17 70 00 00 00 00 80 3F", "x1200FD01#1E 70 00 00 00 00 00 3F", "x1200FD01#16 70 00 00 00 00 00 00"}},
      {"no gain", 2.0f, -1.0f, std::nullopt, {"x1200FD01#17 70 00 00 00 00 80 3F", "x1200FD01#16 70 00 00 00 00 00 40"}},
      {"zero gain is a gain", 2.0f, 0.0f, 0.0f, {"x1200FD01#1E 70 00 00 00 00 00 00", "x1200FD01#16 70 00 00 00 00 00 40"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    const auto r = rig.motor->send_position_target(c.pos, c.vlim, c.gain);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(rig.sent(), c.frames) << c.what;
  }
  Rig rig;
  // With sends failing, the first write returns the error and nothing later is attempted or
  // logged.
  rig.hub->fail_sends(MotorError::io("bus gone"));
  const auto r = rig.motor->send_position_target(1.0f, 1.0f, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bus gone");
  EXPECT_TRUE(rig.sent().empty());
}

// The milliseconds are written unscaled as a U32 to 0x7028: 500 goes out as F4 01 00 00, and the
// maximum value passes through unchanged.
TEST(RobstrideLibraryMoves, CanTimeoutIsMilliseconds) {
  Rig rig;
  ASSERT_TRUE(rig.motor->set_can_timeout_ms(500));
  ASSERT_TRUE(rig.motor->set_can_timeout_ms(0xFFFFFFFFu));
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x1200FD01#28 70 00 00 F4 01 00 00", "x1200FD01#28 70 00 00 FF FF FF FF"}));
}

// With the simulator silent, the run-mode write still goes out because no write acknowledgement is
// awaited. The enable is then tried on hosts FD, FF and FE, waiting 240 ms each, and fails with a
// time-out before any target is sent.
TEST(RobstrideLibraryMoves, EnableTimeoutLeavesTheRunModeWritten) {
  Rig rig;
  rig.sim->set_silent(true);
  const auto t0 = Clock::now();
  const auto r = rig.motor->send_cmd_pos_vel_pp(1.0f, 2.0f, 3.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), motor_core::MotorErrorKind::Timeout);
  EXPECT_EQ(r.error().text(), "control ack timeout: comm_type=3");
  // 240 ms for each host id tried, and nothing after the enable.
  EXPECT_GE(ms_since(t0), 3 * 240.0);
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"x1200FD01#05 70 00 00 01 00 00 00", kEnable,
                                                  "x0300FF01#00 00 00 00 00 00 00 00",
                                                  "x0300FE01#00 00 00 00 00 00 00 00"}));
}

// The csp move stops at the failed run-mode write, so the simulated motor is never enabled.
TEST(RobstrideLibraryMoves, FirstFailedSendStopsTheSequence) {
  Rig rig;
  rig.hub->fail_sends(MotorError::io("bus gone"));
  const auto r = rig.motor->send_cmd_pos_vel_csp(1.0f, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bus gone");
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_FALSE(rig.sim->enabled());
}

}  // namespace
