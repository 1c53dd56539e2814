// The simulated joint on its own, and behind a simulated Damiao motor driven by frames on a clock
// the test turns: a motor that is commanded moves, one that is not enabled does not.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/sim_joint.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

struct JointCase {
  std::string name;
  SimJoint::Command command;
  double pos0, vel0, seconds;
  double pos, vel, torque;
  double tol;
};

// Defaults: inertia 0.02 kg·m², friction 0.05 N·m·s/rad, ramp 20 rad/s², limits of a 4310
// (±12.5 rad, ±30 rad/s, ±10 N·m). Expected values are the motion's closed forms.
const JointCase kJointCases[] = {
    {"free at rest stays", SimJoint::Free{}, 0.5, 0, 1.0, 0.5, 0, 0, 1e-9},
    // v = v0·e^(−b·t/J), p = v0·(J/b)·(1 − e^(−b·t/J))
    {"free coasts to rest under friction", SimJoint::Free{}, 0, 2, 1.0, 0.8 * (1 - std::exp(-2.5)),
     2 * std::exp(-2.5), 0, 5e-3},
    // a 0.1 s ramp (0.1 rad) then 0.9 s at 2 rad/s; holding it takes the friction's torque
    {"velocity ramps then holds", SimJoint::Velocity{2}, 0, 0, 1.0, 1.9, 2, 0.1, 5e-3},
    {"velocity reverses through zero", SimJoint::Velocity{-2}, 0, 2, 0.3, -0.2, -2, -0.1, 5e-3},
    // capped at 30 rad/s after a 1.5 s ramp: 34.5 rad travelled, shown wrapped into ±12.5
    {"velocity limited to the motor's, position wraps", SimJoint::Velocity{100}, 0, 0, 1.9, 9.5, 30, 1.5, 1e-2},
    {"position wraps round at the range", SimJoint::Velocity{10}, 0, 10, 2.0, -5, 10, 0.5, 1e-6},
    {"position stops on its target", SimJoint::Position{1, 2}, 0, 0, 3.0, 1, 0, 0, 1e-3},
    {"position moves no faster than its limit", SimJoint::Position{10, 2}, 0, 0, 2.0, 3.9, 2, 0.1, 5e-3},
    {"position target beyond the range stops at its end", SimJoint::Position{50, 30}, 12, 0, 3.0, 12.5, 0, 0,
     1e-3},
    {"impedance settles on its target", SimJoint::Impedance{1, 0, 5, 0.5, 0}, 0, 0, 3.0, 1, 0, 0, 2e-3},
    // one 1 ms step: 500·10 N·m asked, 10 N·m given, a = 10 / 0.02
    {"impedance torque limited", SimJoint::Impedance{10, 0, 500, 0, 0}, 0, 0, 1e-3, 5e-4, 0.5, 10, 1e-6},
    // v = (τ/b)·(1 − e^(−b·t/J)), p = (τ/b)·(t − (J/b)·(1 − e^(−b·t/J)))
    {"feed-forward torque alone accelerates", SimJoint::Impedance{0, 0, 0, 0, 1}, 0, 0, 0.1,
     20 * (0.1 - 0.4 * (1 - std::exp(-0.25))), 20 * (1 - std::exp(-0.25)), 1, 5e-3},
};

TEST(SimJoint, MovesAsCommanded) {
  for (const auto& c : kJointCases) {
    SCOPED_TRACE(c.name);
    SimJoint joint({}, c.pos0);
    joint.place(c.pos0, c.vel0);
    joint.command(c.command);
    joint.advance(c.seconds);
    EXPECT_NEAR(joint.position(), c.pos, c.tol);
    EXPECT_NEAR(joint.velocity(), c.vel, c.tol);
    EXPECT_NEAR(joint.torque(), c.torque, c.tol);
  }
}

TEST(SimJoint, PositionModeDoesNotOvershoot) {
  SimJoint joint({});
  joint.command(SimJoint::Position{1, 5});
  double highest = 0;
  for (int i = 0; i < 3000; ++i) {
    joint.advance(1e-3);
    highest = std::max(highest, joint.position());
  }
  EXPECT_LE(highest, 1.0 + 1e-9);
  EXPECT_NEAR(joint.position(), 1.0, 1e-6);
}

// A Damiao state frame decoded over a 4310's ranges.
struct Reported {
  int status;
  double pos, vel, torq;
};
Reported decode(const CanFrame& f) {
  const auto& d = f.data;
  const auto code = [](uint32_t c, uint32_t max, double limit) { return (2.0 * c / max - 1.0) * limit; };
  return {d[0] >> 4, code(uint32_t{d[1]} << 8 | d[2], 0xFFFF, 12.5),
          code(uint32_t{d[3]} << 4 | d[4] >> 4, 0xFFF, 30), code((uint32_t{d[4]} & 0x0F) << 8 | d[5], 0xFFF, 10)};
}

class SimDamiaoJoint : public ::testing::Test {
 protected:
  SimDamiaoJoint() {
    motor_.set_motion(0.25f, 0, 0);
    motor_.simulate_joint({}, [this] { return now_; });
  }
  // Sends one frame ("001#FF ...") and returns the motor's one answer.
  CanFrame send(std::string_view wire) {
    const auto hash = wire.find('#');
    const auto frame = std_frame(std::stoul(std::string(wire.substr(0, hash)), nullptr, 16), unhex(wire.substr(hash + 1)));
    const auto answers = motor_.on_frame(frame);
    EXPECT_EQ(answers.size(), 1u) << wire;
    return answers.empty() ? CanFrame{} : answers.front();
  }
  Reported feedback() { return decode(send("7FF#01 00 CC 00 00 00 00 00")); }

  SimDamiaoMotor motor_{0x01, 0x11, "4310"};
  Clock::time_point now_{};
};

constexpr std::string_view kEnable = "001#FF FF FF FF FF FF FF FC";
constexpr std::string_view kDisable = "001#FF FF FF FF FF FF FF FD";
constexpr std::string_view kVel2 = "201#00 00 00 40 00 00 00 00";  // 2.0f

TEST_F(SimDamiaoJoint, VelocityCommandMovesTheReportedPosition) {
  // Enabled at rest; the answer to the command is the state before it acted.
  EXPECT_EQ(describe(send(kEnable)), "011#11 82 8F 80 08 00 1E 20");
  EXPECT_EQ(describe(send(kVel2)), "011#11 82 8F 80 08 00 1E 20");
  now_ += 1s;
  const auto r = feedback();
  EXPECT_EQ(r.status, 1);
  EXPECT_NEAR(r.pos, 0.25 + 1.9, 5e-3);
  EXPECT_NEAR(r.vel, 2.0, 0.01);
  EXPECT_NEAR(r.torq, 0.1, 0.01);
  EXPECT_NEAR(motor_.position(), 2.15, 5e-3);
}

TEST_F(SimDamiaoJoint, NotEnabledItIgnoresMotion) {
  EXPECT_EQ(describe(send(kVel2)), "011#01 82 8F 80 08 00 1E 20");
  now_ += 1s;
  EXPECT_EQ(describe(send("7FF#01 00 CC 00 00 00 00 00")), "011#01 82 8F 80 08 00 1E 20");
}

TEST_F(SimDamiaoJoint, MitPullsTheJointToItsTarget) {
  send(kEnable);
  // pos 1.0, vel 0, kp 5, kd 0.5, tau 0
  const auto first = decode(send("001#8A 3C 7F F0 28 19 97 FF"));
  EXPECT_NEAR(first.pos, 0.25, 1e-3);
  now_ += 100ms;
  const auto moving = feedback();
  EXPECT_GT(moving.pos, 0.4);
  EXPECT_GT(moving.vel, 0.5);
  now_ += 3s;
  const auto held = feedback();
  EXPECT_NEAR(held.pos, 1.0, 2e-3);
  EXPECT_NEAR(held.vel, 0.0, 0.01);
}

TEST_F(SimDamiaoJoint, DisabledTheJointCoastsToRest) {
  send(kEnable);
  send(kVel2);
  now_ += 1s;
  EXPECT_EQ(decode(send(kDisable)).status, 0);
  now_ += 3s;
  const auto r = feedback();
  EXPECT_EQ(r.status, 0);
  // 2 rad/s bleeding off through friction: 0.8 rad more
  EXPECT_NEAR(r.pos, 2.15 + 0.8 * (1 - std::exp(-7.5)), 5e-3);
  EXPECT_NEAR(r.vel, 0.0, 0.01);
  EXPECT_NEAR(r.torq, 0.0, 0.01);
}

TEST_F(SimDamiaoJoint, ZeroSettingKeepsTheJointTurning) {
  send(kEnable);
  send(kVel2);
  now_ += 1s;
  const auto r = decode(send("001#FF FF FF FF FF FF FF FE"));
  EXPECT_NEAR(r.pos, 0.0, 1e-3);
  EXPECT_NEAR(r.vel, 2.0, 0.01);
  now_ += 500ms;
  EXPECT_NEAR(feedback().pos, 1.0, 5e-3);
}

TEST_F(SimDamiaoJoint, PositionVelocityAndForcePositionMoveToTheirTargets) {
  send(kEnable);
  send("101#00 00 80 3F 00 00 00 40");  // pos 1.0f, vlim 2.0f
  now_ += 3s;
  EXPECT_NEAR(feedback().pos, 1.0, 1e-3);
  send("301#00 00 00 00 F4 01 B8 0B");  // pos 0.0f, vlim 5.00 (code 500), ratio 0.3 (code 3000)
  now_ += 200ms;
  // no faster than 5 rad/s: at most 1 rad in 0.2 s, and it is on its way
  const auto r = feedback();
  EXPECT_GT(r.pos, 0.0);
  EXPECT_LT(r.pos, 0.9);
  now_ += 3s;
  EXPECT_NEAR(feedback().pos, 0.0, 1e-3);
}

}  // namespace
}  // namespace test_support
