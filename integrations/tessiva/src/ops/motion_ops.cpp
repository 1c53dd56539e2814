// The motion ops: read the command's numbers (with their defaults), hand the command to the
// bound motor's adapter, then set or clear the active command.
#include "tessiva/ops/motion_ops.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::router::handlers {

namespace {

using commands::number_as_f32;

// The command a motion op stands for, with every number it uses read once with its default.
session::ActiveCommand read_command(std::string_view op, const Json& msg) {
  const float pos = number_as_f32(msg, "pos", 0.0f);
  const float vel = number_as_f32(msg, "vel", 0.0f);
  const float vlim = number_as_f32(msg, "vlim", 1.0f);
  if (op == "mit")
    return session::MitCommand{pos, vel, number_as_f32(msg, "kp", 30.0f), number_as_f32(msg, "kd", 1.0f),
                               number_as_f32(msg, "tau", 0.0f)};
  if (op == "vel") return session::VelCommand{vel};
  if (op == "pos_vel") return session::PosVelCommand{pos, vlim};
  return session::ForcePosCommand{pos, vlim, number_as_f32(msg, "ratio", 0.3f)};
}

// `op` is the canonical name: replies and refusals use it whatever alias was sent.
OpResult motion(const DispatchArgs& a, std::string_view op) {
  session::SessionCtx& s = a.session;
  const session::ActiveCommand command = read_command(op, a.request);
  const vendors::VendorAdapter& vendor = vendors::adapter_for(session::vendor_of(*s.motor));
  if (auto r = vendor.motion(s, command, op, a.request); !r) return Failure(r.error());
  const bool continuous = commands::bool_or(a.request, "continuous", false);
  if (continuous) s.active = command;
  else s.clear_active();
  return Json{{"op", std::string(op)}, {"continuous", continuous}};
}

}  // namespace

OpResult handle_mit(const DispatchArgs& a) { return motion(a, "mit"); }
OpResult handle_vel(const DispatchArgs& a) { return motion(a, "vel"); }
OpResult handle_pos_vel(const DispatchArgs& a) { return motion(a, "pos_vel"); }
OpResult handle_force_pos(const DispatchArgs& a) { return motion(a, "force_pos"); }

}  // namespace tessiva::router::handlers
