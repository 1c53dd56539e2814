// The session's tick work against simulated motors on an in-memory bus: the frames the active
// command puts on the wire, the state snapshot of every vendor and the parameter snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tessiva/session/session.hpp"
#include "tessiva_tests/session_rig.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"

namespace tessiva::session {
namespace {

using namespace std::chrono_literals;
using test_support::describe;
using test_support::SimBusHub;

// Turns every frame the hub recorded, in send order, into its describe() text with all spaces
// removed, so the expected frames can be written as compact "id#payload" strings.
std::vector<std::string> sent(const std::shared_ptr<SimBusHub>& hub) {
  std::vector<std::string> out;
  for (const auto& f : hub->sent_frames()) {
    std::string d = describe(f);
    std::erase(d, ' ');
    out.push_back(std::move(d));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Active command

struct ActiveCase {
  const char* name;
  ActiveCommand cmd;
  std::vector<std::string> frames;  // empty with an error
  // An empty string means apply_active must succeed; otherwise the result must fail with exactly
  // this text.
  std::string error;
};

// Each variant the damiao driver accepts yields exactly one frame per tick, with sim=false on the
// session.
TEST(ApplyActive, DamiaoFramesPerVariant) {
  const ActiveCase cases[] = {
      {"mit zero", MitCommand{0, 0, 0, 0, 0}, {"001#7FFF7FF0000007FF"}, ""},
      {"pos_vel", PosVelCommand{1.0f, 2.0f}, {"101#0000803F00000040"}, ""},
      {"vel", VelCommand{1.0f}, {"201#0000803F00000000"}, ""},
      {"force_pos", ForcePosCommand{1.0f, 2.0f, 0.5f}, {"301#0000803FC8008813"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig per case keeps the hub's sent list to this case's frames alone; a shared one
    // would pile up frames from earlier cases.
    Rig rig;
    auto s = rig.damiao_session(1, 0x11, "4310", /*sim=*/false);
    s.active = c.cmd;
    ASSERT_TRUE(s.apply_active());
    EXPECT_EQ(sent(rig.hub), c.frames);
  }
}

TEST(ApplyActive, HightorqueFramesAndRefusals) {
  const ActiveCase cases[] = {
      // 1.0 rad/s / 2pi / 0.00025 = 636.6 -> 637 (0x027D)
      {"vel", VelCommand{1.0f}, {"x00008001#070700807D020000"}, ""},
      // position 100 rad saturates at 32767
      {"mit saturates", MitCommand{100.0f, 0, 5, 1, 0}, {"x00008001#073500000000FF7F"}, ""},
      {"mit negative", MitCommand{-1.0f, -1.0f, 0, 0, -1.5f}, {"x00008001#073583FD6AFFC8F9"}, ""},
      {"mit nan", MitCommand{NAN, NAN, 0, 0, NAN}, {"x00008001#0735000000000000"}, ""},
      {"pos_vel", PosVelCommand{1, 1}, {}, "pos_vel/force_pos are not supported for hightorque"},
      {"force_pos", ForcePosCommand{1, 1, 1}, {}, "pos_vel/force_pos are not supported for hightorque"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.hightorque_session(1);
    s.active = c.cmd;
    // The frames are compared even when the command is refused, so a refusal must put nothing on
    // the bus.
    auto r = s.apply_active();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(sent(rig.hub), c.frames);
  }
}

// Built from an empty Target with only a hightorque motor handle and no open controller, the
// session has no bus to send on.
TEST(ApplyActive, HightorqueWithoutItsBusIsNotConnected) {
  Rig rig;
  SessionCtx s(Target{});
  s.motor = MotorHandle(tessiva::vendors::hightorque::MotorId{1});
  s.active = VelCommand{1.0f};
  EXPECT_EQ(s.apply_active().error(), "motor not connected");
}

// Velocity is the one variant sent; every other variant is refused with the same text and sends
// nothing.
TEST(ApplyActive, MyActuatorOnlyVelocity) {
  const ActiveCase cases[] = {
      // 1 rad/s = 57.29578 deg/s, sent in 0.01 deg/s steps: 5730 (0x1662)
      {"vel", VelCommand{1.0f}, {"141#A200000062160000"}, ""},
      {"mit", MitCommand{0, 0, 0, 0, 0}, {}, "active command not supported for myactuator"},
      {"pos_vel", PosVelCommand{0, 0}, {}, "active command not supported for myactuator"},
      {"force_pos", ForcePosCommand{0, 0, 0}, {}, "active command not supported for myactuator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.myactuator_session(1);
    s.active = c.cmd;
    auto r = s.apply_active();
    if (c.error.empty())
      ASSERT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sent(rig.hub), c.frames);
  }
}

TEST(ApplyActive, RobstrideFramesPerVariant) {
  // Parameter writes (type 18) from host 0xFD to motor 1: index LE, 00 00, value LE.
  const ActiveCase cases[] = {
      {"pos_vel without limit", PosVelCommand{1.0f, 0.0f}, {"x1200FD01#167000000000803F"}, ""},
      {"pos_vel nan limit", PosVelCommand{1.0f, NAN}, {"x1200FD01#167000000000803F"}, ""},
      // The tick re-sends limit and target only: the gain was written with the op.
      {"pos_vel with gains", PosVelCommand{1.0f, 0.0f, 10.0f, 0.5f}, {"x1200FD01#167000000000803F"}, ""},
      {"pos_vel negative limit",
       PosVelCommand{1.0f, -2.0f},
       {"x1200FD01#1770000000000040", "x1200FD01#167000000000803F"},
       ""},
      {"vel", VelCommand{-1.0f}, {"x1200FD01#0A700000000080BF"}, ""},
      // rs-00: torque 0 -> code 0x7FFF in the identifier; zeros elsewhere scale to 7FFF / 0000
      {"mit", MitCommand{0, 0, 0, 0, 0}, {"x017FFF01#7FFF7FFF00000000"}, ""},
      {"force_pos", ForcePosCommand{0, 0, 0}, {}, "force_pos is not supported for robstride"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // With sim=false, the ticks under test write the parameter frames listed below.
    auto s = rig.robstride_session(1, 0xFD, "rs-00", /*sim=*/false);
    s.active = c.cmd;
    auto r = s.apply_active();
    if (c.error.empty())
      ASSERT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sent(rig.hub), c.frames);
  }
}

TEST(ApplyActive, HexfellowMitRecordAndRefusals) {
  // Each row holds the requested kp and kd and the codes they must become in subindices 4 and 5 of
  // object 0x2003.
  struct Gains {
    float kp, kd;
    std::uint32_t kp_code, kd_code;
  };
  // 65536 is clamped to 65535, a negative kp and a NaN kd both give 0, and 2.5 and 1.49 round to 3
  // and 1.
  const Gains gains[] = {{65536.0f, 2.5f, 65535, 3}, {-3.0f, NAN, 0, 0}, {2.5f, 1.49f, 3, 1}};
  for (const auto& g : gains) {
    SCOPED_TRACE(g.kp);
    Rig rig;
    auto [s, node] = rig.hexfellow_session(1);
    s.active = MitCommand{6.2831855f, -6.2831855f, g.kp, g.kd, 0.5f};
    ASSERT_TRUE(s.apply_active());
    // Keeps the last value written to each subindex of 0x2003; operator[] below yields 0 for a
    // subindex that was never written.
    std::map<std::uint8_t, std::uint32_t> mit;
    for (const auto& w : node->writes())
      if (w.index == 0x2003) mit[w.sub] = w.value;
    // 6.2831855 rad is one turn, which the record carries as 1<<21, so -6.2831855 rad/s becomes
    // -(1<<21) as an unsigned 32-bit pattern.
    EXPECT_EQ(mit[1], 1u << 21);                                // one turn
    EXPECT_EQ(mit[2], static_cast<std::uint32_t>(-(1 << 21)));  // minus one turn per second
    EXPECT_EQ(mit[3], 1u << 20);                                // torque passed unscaled: 0.5
    EXPECT_EQ(mit[4], g.kp_code);
    EXPECT_EQ(mit[5], g.kd_code);
    EXPECT_EQ(mit[6], 1000u);
  }
  // Velocity and force-position are refused before anything reaches the hub.
  for (ActiveCommand cmd : {ActiveCommand(VelCommand{1}), ActiveCommand(ForcePosCommand{1, 1, 1})}) {
    Rig rig;
    auto [s, node] = rig.hexfellow_session(1);
    s.active = cmd;
    EXPECT_EQ(s.apply_active().error(), "vel/force_pos are not supported for hexfellow");
    EXPECT_TRUE(rig.hub->sent_frames().empty());
  }
}

TEST(ApplyActive, HexfellowPosVelInTurns) {
  Rig rig;
  auto [s, node] = rig.hexfellow_session(1);
  // -2π rad is -1 turn and 4π rad/s is 2 turns per second, giving -(1<<21) in 0x607A and 2<<21 in
  // 0x6081.
  s.active = PosVelCommand{-6.2831855f, 12.566371f};
  ASSERT_TRUE(s.apply_active());
  EXPECT_EQ(node->value(0x607A, 0), static_cast<std::uint32_t>(-(1 << 21)));
  EXPECT_EQ(node->value(0x6081, 0), 2u << 21);
}

TEST(ApplyActive, NoMotorAndNoCommand) {
  // The motor check comes first, so the error is the same whether or not a command is set.
  SessionCtx none(Target{});
  EXPECT_EQ(none.apply_active().error(), "motor not connected");
  none.active = VelCommand{1};
  EXPECT_EQ(none.apply_active().error(), "motor not connected");

  Rig rig;
  auto s = rig.damiao_session(1, 0x11, "4310", false);
  // A connected motor with no active command succeeds and sends nothing.
  EXPECT_TRUE(s.apply_active());
  EXPECT_TRUE(rig.hub->sent_frames().empty());
  s.active = VelCommand{1};
  // Disconnecting drops the motor, so even a set command now fails as not connected.
  s.disconnect();
  EXPECT_EQ(s.apply_active().error(), "motor not connected");
}

TEST(ApplyActive, BusFailureIsTheMotorErrorText) {
  Rig rig;
  auto s = rig.damiao_session(1, 0x11, "4310", false);
  // Every send from now on fails with this MotorError; apply_active must hand back its text
  // unchanged.
  rig.hub->fail_sends(motor_core::MotorError::io("write failed: No buffer space available (os error 105)"));
  s.active = VelCommand{1};
  EXPECT_EQ(s.apply_active().error(), "write failed: No buffer space available (os error 105)");
  EXPECT_TRUE(s.active.has_value());  // clearing is the tick's business
}

}  // namespace
}  // namespace tessiva::session
