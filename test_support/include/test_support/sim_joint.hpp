// One rotary joint driven by a motor's own controller, for a simulated motor that should move when
// commanded rather than report its command back: a rotor with a light link (inertia) and viscous
// friction, no gravity, no backlash, no cogging.
//
//   Free       no torque: the joint coasts to rest under its friction (disabled, or enabled with
//              no command yet)
//   Impedance  torque = kp·(pos − p) + kd·(vel − v) + tau, limited to ±torque_limit
//   Velocity   the motor's velocity loop: v ramps to the target at `accel`
//   Position   moves to the target at no more than |vlim|, ramping at `accel` and braking in time
//
// The velocity and position loops are taken as stiff (the load does not slow them); their torque
// is what the load needs for that motion. Positions wrap round at ±position_range, as a motor
// reporting its position over that range shows a joint turning on and on.
#pragma once

#include <variant>

namespace test_support {

class SimJoint {
 public:
  struct Params {
    double inertia = 0.02;        // kg·m²
    double damping = 0.05;        // N·m per rad/s
    double accel = 20.0;          // rad/s², ramp of the velocity and position loops
    double position_gain = 20.0;  // 1/s, how hard the position loop closes its last stretch
    double torque_limit = 10.0;   // N·m
    double velocity_limit = 30.0; // rad/s
    double position_range = 12.5; // rad
  };

  struct Free {};
  struct Impedance {
    double pos, vel, kp, kd, tau;
  };
  struct Velocity {
    double vel;
  };
  struct Position {
    double pos, vlim;
  };
  using Command = std::variant<Free, Impedance, Velocity, Position>;

  explicit SimJoint(Params params, double pos = 0.0);

  void command(Command c) { command_ = c; }
  const Command& current_command() const { return command_; }
  // Integrates `seconds` in steps of at most 1 ms.
  void advance(double seconds);
  // Moves the joint to `pos` (wrapped) at rest, as a zero-setting or a test's starting point.
  void place(double pos, double vel = 0.0);

  double position() const { return pos_; }
  double velocity() const { return vel_; }
  double torque() const { return torque_; }
  const Params& params() const { return params_; }

 private:
  void step(double dt);
  double wrap(double pos) const;

  Params params_;
  Command command_ = Free{};
  double pos_ = 0.0;
  double vel_ = 0.0;
  double torque_ = 0.0;
};

}  // namespace test_support
