// The control family: the motion ops "mit", "vel", "pos_vel" and "force_pos" (with the aliases
// "pos-vel" and "force-pos"). Each sends the command once through the bound motor's adapter
// (which switches the control mode first where the vendor needs it) and, when the request says
// "continuous", leaves it as the active command that the tick re-sends.
#pragma once

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

// The numbers of each op, read once with their defaults and checked before the bus is opened:
// a number that cannot be sent as asked refuses the op ("invalid {member}: ..."). The command
// they make is what the op's handler sends.
Checked<session::ActiveCommand> check_mit(const Json& request);
Checked<session::ActiveCommand> check_vel(const Json& request);
Checked<session::ActiveCommand> check_pos_vel(const Json& request);
Checked<session::ActiveCommand> check_force_pos(const Json& request);

OpResult handle_mit(const DispatchArgs& args, const session::ActiveCommand& command);
OpResult handle_vel(const DispatchArgs& args, const session::ActiveCommand& command);
OpResult handle_pos_vel(const DispatchArgs& args, const session::ActiveCommand& command);
OpResult handle_force_pos(const DispatchArgs& args, const session::ActiveCommand& command);

}  // namespace tessiva::ops
