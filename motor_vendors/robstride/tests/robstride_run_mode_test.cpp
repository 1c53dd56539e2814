// The run-mode switch before a motion command, on the simulated bus: the switch, every motor of
// the controller enabled again, then the settle pause; and which step a failure names.
#include <gtest/gtest.h>

#include "robstride_test_rig.hpp"

namespace {

using namespace robstride_test;
using namespace motor_vendor_robstride;
using Step = RunModeSwitchError::Step;

const std::string kZeros = "00 00 00 00 00 00 00 00";
const std::string kReadMode1 = "x1100FD01#05 70 00 00 00 00 00 00";

// Motor 1 of the rig and a second motor on the same controller, both answering.
struct TwoMotors : Rig {
  TwoMotors() : second(std::make_shared<test_support::SimRobstride>(2)) {
    hub->attach(second);
    if (!ctl.add_motor(2, 0xFD, "rs-00")) ADD_FAILURE() << "add_motor 2";
  }
  std::shared_ptr<test_support::SimRobstride> second;
};

TEST(RobstrideRunMode, SwitchThenEnableEveryMotorThenSettle) {
  struct Case {
    int8_t mode;
    int8_t current;
    std::vector<std::string> switch_frames;  // before the enables
  };
  const Case cases[] = {
      // Already in the mode: one read, nothing written.
      {kRunModeMit, 0, {kReadMode1}},
      // Another mode: read, stop, write, read back.
      {kRunModeVelocity, 0,
       {kReadMode1, "x0400FD01#" + kZeros, "x1200FD01#05 70 00 00 02 00 00 00", kReadMode1}},
  };
  for (const auto& c : cases) {
    TwoMotors rig;
    rig.sim->set_param_i8(0x7005, c.current);
    const auto t0 = Clock::now();
    auto r = rig.ctl.switch_run_mode(*rig.motor, c.mode);
    const auto done = Clock::now();
    ASSERT_TRUE(r) << r.error().error.text();
    auto want = c.switch_frames;
    want.push_back("x0300FD01#" + kZeros);
    want.push_back("x0300FD02#" + kZeros);
    EXPECT_EQ(rig.sent(), want) << int{c.mode};
    EXPECT_EQ(rig.sim->param(0x7005)->raw, static_cast<uint8_t>(c.mode));
    EXPECT_TRUE(rig.sim->enabled());
    EXPECT_TRUE(rig.second->enabled());
    // The 100 ms pause comes after the last enable.
    const auto log = rig.hub->sent();
    ASSERT_FALSE(log.empty());
    EXPECT_GE(done - log.back().at, 100ms);
    EXPECT_LT(ms_since(t0), 100.0 + kSlack);
  }
}

TEST(RobstrideRunMode, AFailedSwitchEnablesNothing) {
  TwoMotors rig;
  rig.sim->set_drop_writes(true);
  auto r = rig.ctl.switch_run_mode(*rig.motor, kRunModeProfilePosition);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::Switch);
  EXPECT_EQ(r.error().error.text(), "control mode verify failed: expected 1, got Some(0), last_error=None");
  for (const auto& f : rig.hub->sent_frames()) EXPECT_NE(f.arbitration_id >> 24, 3u) << test_support::describe(f);
  EXPECT_FALSE(rig.sim->enabled());
  EXPECT_FALSE(rig.second->enabled());
}

TEST(RobstrideRunMode, AFailedEnableIsNamedAsSuchAndSkipsThePause) {
  TwoMotors rig;
  rig.second->set_silent(true);
  auto r = rig.ctl.switch_run_mode(*rig.motor, kRunModeMit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::Enable);
  EXPECT_EQ(r.error().error.text(), "control ack timeout: comm_type=3");
  EXPECT_TRUE(rig.sim->enabled());  // motor 1 comes first and stays enabled
  const auto sent = rig.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], kReadMode1);
  EXPECT_EQ(sent[1], "x0300FD01#" + kZeros);
  EXPECT_EQ(sent[2], "x0300FD02#" + kZeros);
}

// The switch reads the mode within its own budget, whatever its caller waits elsewhere: a reply
// that takes half a second is still the first host ID's, so nothing else is asked or written.
TEST(RobstrideRunMode, TheModeReadWaitsTheSwitchBudget) {
  TwoMotors rig;
  rig.sim->set_param_reply_delay(0x7005, 500ms);
  const auto t0 = Clock::now();
  auto r = rig.ctl.switch_run_mode(*rig.motor, kRunModeMit);
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_GE(Clock::now() - t0, 500ms + 100ms);
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{kReadMode1, "x0300FD01#" + kZeros, "x0300FD02#" + kZeros}));
}

}  // namespace
