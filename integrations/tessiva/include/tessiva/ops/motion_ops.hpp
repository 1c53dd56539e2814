// The control family: the motion ops "mit", "vel", "pos_vel" and "force_pos" (with the aliases
// "pos-vel" and "force-pos"). Each sends the command once through the bound motor's adapter
// (which switches the control mode first where the vendor needs it) and, when the request says
// "continuous", leaves it as the active command that the tick re-sends.
#pragma once

#include <chrono>

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

// What a motion op puts into the motor, read once with its defaults and checked before the bus is
// opened: a number that cannot be sent as asked refuses the op ("invalid {member}: ..."). Its
// handler sends the command, waits up to `mode_wait` for a mode switch where the vendor needs one,
// and keeps the command as the active one when it is `continuous`.
struct MotionRequest {
  session::ActiveCommand command;
  bool continuous;
  std::chrono::milliseconds mode_wait;  // "ensure_timeout_ms"
};

Checked<MotionRequest> check_mit(const Json& request);
Checked<MotionRequest> check_vel(const Json& request);
Checked<MotionRequest> check_pos_vel(const Json& request);
Checked<MotionRequest> check_force_pos(const Json& request);

OpResult handle_mit(const OpArgs& args, const MotionRequest& motion);
OpResult handle_vel(const OpArgs& args, const MotionRequest& motion);
OpResult handle_pos_vel(const OpArgs& args, const MotionRequest& motion);
OpResult handle_force_pos(const OpArgs& args, const MotionRequest& motion);

}  // namespace tessiva::ops
