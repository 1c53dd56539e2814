#include "test_support/sim_joint.hpp"

#include <algorithm>
#include <cmath>

namespace test_support {

namespace {

constexpr double kMaxStep = 1e-3;

double clamp_abs(double x, double limit) { return std::clamp(x, -limit, limit); }

// Moves `from` towards `to` by at most `step`.
double approach(double from, double to, double step) { return from + clamp_abs(to - from, step); }

}  // namespace

SimJoint::SimJoint(Params params, double pos) : params_(params) { place(pos); }

double SimJoint::wrap(double pos) const {
  const double r = params_.position_range;
  // Both ends are positions (a target at the end of the range is reached, not wrapped past).
  if (pos >= -r && pos <= r) return pos;
  double w = std::fmod(pos + r, 2.0 * r);
  if (w < 0) w += 2.0 * r;
  return w - r;
}

void SimJoint::place(double pos, double vel) {
  pos_ = wrap(pos);
  vel_ = clamp_abs(vel, params_.velocity_limit);
  torque_ = 0.0;
}

void SimJoint::advance(double seconds) {
  while (seconds > 0) {
    const double dt = std::min(seconds, kMaxStep);
    step(dt);
    seconds -= dt;
  }
}

void SimJoint::step(double dt) {
  const auto& p = params_;
  // The velocity and position loops: a velocity to reach, ramped at `accel`; the position moves
  // by the mean velocity over the step, exact under a constant ramp.
  auto ramp_to = [&](double target) {
    const double v = approach(vel_, clamp_abs(target, p.velocity_limit), p.accel * dt);
    torque_ = clamp_abs(p.inertia * (v - vel_) / dt + p.damping * v, p.torque_limit);
    pos_ = wrap(pos_ + 0.5 * (vel_ + v) * dt);
    vel_ = v;
  };
  if (const auto* c = std::get_if<Velocity>(&command_)) {
    ramp_to(c->vel);
  } else if (const auto* c = std::get_if<Position>(&command_)) {
    const double error = std::clamp(c->pos, -p.position_range, p.position_range) - pos_;
    // No faster than the limit, than the loop's gain asks, or than still allows stopping at the
    // target with most of the ramp's deceleration (the rest is the margin that the steps' lag
    // takes, so the joint does not overshoot).
    const double speed = std::min(
        {std::abs(c->vlim), p.position_gain * std::abs(error), std::sqrt(2.0 * 0.8 * p.accel * std::abs(error))});
    ramp_to(std::copysign(speed, error));
  } else {
    double tau = 0.0;
    if (const auto* c = std::get_if<Impedance>(&command_))
      tau = c->kp * (c->pos - pos_) + c->kd * (c->vel - vel_) + c->tau;
    torque_ = clamp_abs(tau, p.torque_limit);
    // Semi-implicit Euler: the new velocity moves the position, which keeps stiff gains stable.
    vel_ = clamp_abs(vel_ + (torque_ - p.damping * vel_) / p.inertia * dt, p.velocity_limit);
    pos_ = wrap(pos_ + vel_ * dt);
  }
}

}  // namespace test_support
