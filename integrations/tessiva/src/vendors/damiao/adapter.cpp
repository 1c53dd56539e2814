// What the server does with Damiao motors: open their controller, switch the control mode
// (register 10) before a motion command, send the MIT / position-velocity / velocity /
// force-position frames, stop with a zero velocity, read the state and the register stream, and
// the maintenance commands.
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/damiao/traits.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/vendors/damiao/own_ops.hpp"
#include "tessiva/ops/session_ops.hpp"

#include <algorithm>

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/damiao/tools.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"

namespace tessiva::vendors::damiao {

namespace {

using session::SessionCtx;
namespace dm = motor_vendor_damiao;

// Every handler below reaches the bound motor through this, as a DamiaoMotor.
dm::DamiaoMotor& motor(SessionCtx& s) { return session::bound_motor<dm::DamiaoMotor>(s); }

// The controller is opened on the target's transport with OpenFor::Session. An open failure leaves
// s.controller unset.
Done connect(SessionCtx& s) {
  const Target& t = s.target;
  auto c = open_controller(t, t.transport, OpenFor::Session);
  if (!c) return Failure(c.error());
  // The controller stays open even when the motor cannot be added: multi-motor reads work on it,
  // and nothing is retried until the next disconnect. An auto-like model binds no motor at all.
  s.controller = session::ControllerHandle(*c);
  if (SessionCtx::model_is_auto(t.model)) return {};
  // If adding the motor fails, the error is returned but s.controller stays set. So a later
  // ensure_connected sees a controller and does not try again.
  auto m = (*c)->add_motor(t.motor_id, t.feedback_id, t.model);
  if (!m) return Failure("add motor failed: " + m.error().text());
  s.motor = session::MotorHandle(std::move(*m));
  return {};
}

// Each command alternative maps to its own frame. The last branch takes every other alternative,
// which must carry pos, vlim and ratio.
Done send(dm::DamiaoMotor& m, const session::ActiveCommand& command) {
  return std::visit(
      [&](const auto& c) -> Done {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, session::MitCommand>)
          return as_done(m.send_cmd_mit(c.pos, c.vel, c.kp, c.kd, c.tau));
        else if constexpr (std::is_same_v<T, session::PosVelCommand>)
          return as_done(m.send_cmd_pos_vel(c.pos, c.vlim));
        else if constexpr (std::is_same_v<T, session::VelCommand>)
          return as_done(m.send_cmd_vel(c.vel));
        else
          return as_done(m.send_cmd_force_pos(c.pos, c.vlim, c.ratio));
      },
      command);
}

// The control mode (register 10) whose frames the command is sent as.
std::uint8_t control_mode(const session::ActiveCommand& command) {
  // The branches are in the same order as in send, so the mode chosen here matches the frame that
  // send writes.
  return std::visit(
      [](const auto& c) -> std::uint8_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, session::MitCommand>) return dm::kCtrlModeMit;
        else if constexpr (std::is_same_v<T, session::PosVelCommand>) return dm::kCtrlModePosVel;
        else if constexpr (std::is_same_v<T, session::VelCommand>) return dm::kCtrlModeVel;
        else return dm::kCtrlModeForcePos;
      },
      command);
}

// The motor obeys only the frames of its current mode; ensure_control_mode reads register 10
// and writes it only on a change.
Done motion(SessionCtx& s, const session::ActiveCommand& command, std::string_view,
            std::chrono::milliseconds mode_wait) {
  // If reading or switching register 10 fails, no frame is sent and the motor's error text is
  // returned. mode_wait limits how long that register exchange may take.
  dm::DamiaoMotor& m = motor(s);
  if (auto r = m.ensure_control_mode(control_mode(command), mode_wait); !r) return Failure(r.error().text());
  return send(m, command);
}

// Unlike motion, this repeats the frame without looking at register 10. It relies on the mode
// already set for the active command.
Done resend(SessionCtx& s, const session::ActiveCommand& command) { return send(motor(s), command); }

// Stop is a velocity frame of 0.0, sent without a mode check.
Done stop(SessionCtx& s) { return as_done(motor(s).send_cmd_vel(0.0f)); }

std::expected<Json, std::string> state(SessionCtx& s) {
  // A request error is returned as a failure. No fresh state within kFreshStateTimeout gives
  // has_value false with only the vendor field and none of the target fields.
  auto r = motor(s).request_fresh_state(dm::kFreshStateTimeout);
  if (!r) return Failure(r.error().text());
  if (!*r) return Json{{"has_value", false}, {"vendor", "damiao"}};
  const Target& t = s.target;
  Json state{{"has_value", true},
             {"vendor", "damiao"},
             {"motor_id", t.motor_id},
             {"feedback_id", t.feedback_id},
             {"model", t.model}};
  put_feedback(state, **r);
  return state;
}

// One register of the parameter stream; the low byte of the ID is the register.
void read_param(SessionCtx& s, std::uint16_t id, std::chrono::milliseconds timeout, Json& params, Json& values) {
  // Only the low byte picks the register. For example, IDs 0x010A and 0x000A both read register
  // 10.
  const auto rid = static_cast<std::uint8_t>(id & 0xFF);
  const dm::RegisterInfo* info = dm::register_info(rid);
  // An unknown register still gets an entry marked not ok, so params holds one entry for each
  // requested ID.
  if (info == nullptr) {
    params.push_back(Json{{"rid", rid},
                          {"name", "unknown"},
                          {"type", "unknown"},
                          {"ok", false},
                          {"error", "unknown damiao register rid " + std::to_string(rid)}});
    return;
  }
  const std::string name(info->name);
  // Any register whose type is not F32 is read with get_register_u32 and labelled "u32".
  const bool is_f32 = info->value_type == dm::RegisterType::F32;
  Json item{{"rid", rid}, {"name", name}, {"type", is_f32 ? "f32" : "u32"}};
  std::expected<Json, std::string> value;
  if (is_f32) {
    auto r = motor(s).get_register_f32(rid, timeout);
    value = r ? std::expected<Json, std::string>(f32(*r)) : Failure(r.error().text());
  } else {
    auto r = motor(s).get_register_u32(rid, timeout);
    value = r ? std::expected<Json, std::string>(Json(*r)) : Failure(r.error().text());
  }
  // A failed read appears only in params, with its error. values holds successful reads keyed by
  // register name, so a repeated register is written again under the same key.
  if (value) {
    item["value"] = *value;
    item["ok"] = true;
    values[name] = std::move(*value);
  } else {
    item["ok"] = false;
    item["error"] = std::move(value.error());
  }
  params.push_back(std::move(item));
}

Done clear_error(SessionCtx& s) { return as_done(motor(s).clear_error()); }

Done ensure_mode(SessionCtx& s, std::uint8_t mode, std::chrono::milliseconds timeout) {
  return as_done(motor(s).ensure_control_mode(mode, timeout));
}

Done request_feedback(SessionCtx& s) { return as_done(motor(s).request_motor_feedback()); }
Done store_parameters(SessionCtx& s) { return as_done(motor(s).store_parameters()); }
Done set_zero_position(SessionCtx& s) { return as_done(motor(s).set_zero_position()); }

// Replies with the requested ms and with what set_can_timeout_ms returns, under reg9_value.
OpResult set_can_timeout_ms(SessionCtx& s, std::uint32_t ms) {
  auto reg = motor(s).set_can_timeout_ms(ms);
  if (!reg) return Failure(reg.error().text());
  return Json{{"timeout_ms", ms}, {"reg9_value", *reg}};
}

constexpr std::string_view kTransports[] = {"auto", "socketcan", "socketcanfd", "dm-serial"};
constexpr std::string_view kModes[] = {"mit", "pos_vel", "vel", "force_pos"};
// These three lists go into the adapter's capabilities together with kTransports and kModes.
constexpr std::string_view kOpsUnified[] = {"scan", "set_id", "enable", "disable", "stop", "state_once", "status",
                                            "verify"};

// The parameter stream's default lists.
std::span<const std::uint16_t> stream_ids(bool full) {
  // Called with true it gives full_ids(), otherwise realtime_ids().
  return full ? full_ids() : realtime_ids();
}

}  // namespace

// Auto and SocketCan leave the switch and open plain SocketCAN on t.channel. The serial transport
// uses serial_port and serial_baud instead of the channel.
Opened<dm::DamiaoController> open_controller(const Target& t, Transport transport, OpenFor who) {
  using C = dm::DamiaoController;
  switch (transport) {
    case Transport::SocketCanFd:
      return opened(C::new_socketcanfd(t.channel), who);
    case Transport::DmSerial:
      return opened(C::new_dm_serial(t.serial_port, t.serial_baud), who);
    case Transport::Auto:
    case Transport::SocketCan:
      break;
  }
  return opened(C::new_socketcan(t.channel), who);
}

void put_feedback(Json& state, const dm::DamiaoFeedbackState& f) {
  state["can_id"] = f.can_id;
  state["arbitration_id"] = f.arbitration_id;
  state["status_code"] = f.status_code;
  state["status_name"] = f.status_name;
  state["pos"] = f32(f.pos);
  state["vel"] = f32(f.vel);
  state["torq"] = f32(f.torq);
  state["t_mos"] = f32(f.t_mos);
  state["t_rotor"] = f32(f.t_rotor);
}

// Several spellings name one mode, so "posvel", "pos_vel" and "pos-vel" all give kCtrlModePosVel.
// The matching itself is done by protocol::parse_mode with the prefixes and modes listed below.
std::expected<std::uint8_t, std::string> parse_mode(const Json& request) {
  static constexpr protocol::ModeName kModes[] = {
      {"mit", dm::kCtrlModeMit},           {"posvel", dm::kCtrlModePosVel},       {"pos_vel", dm::kCtrlModePosVel},
      {"pos-vel", dm::kCtrlModePosVel},    {"vel", dm::kCtrlModeVel},             {"forcepos", dm::kCtrlModeForcePos},
      {"force_pos", dm::kCtrlModeForcePos}, {"force-pos", dm::kCtrlModeForcePos},
  };
  return protocol::parse_mode(request, kModes,
                              {"unsupported mode string: ", "unsupported mode value: ", dm::kCtrlModeMit,
                               dm::kCtrlModeForcePos});
}

namespace {

using ops::checked_op;
using ops::unchecked_op;

// The advertised ones in the order the capabilities document names them.
constexpr OpEntry kOwnOps[] = {
    {.op = "write_register_u32",
     .family = Family::Register,
     .handler = checked_op<check_write_register_u32, handle_write_register_u32>,
     .advertised = Advertised::Yes},
    {.op = "write_register_f32",
     .family = Family::Register,
     .handler = checked_op<check_write_register_f32, handle_write_register_f32>,
     .advertised = Advertised::Yes},
    {.op = "get_register_u32",
     .family = Family::Register,
     .handler = unchecked_op<handle_get_register_u32>,
     .advertised = Advertised::Yes},
    {.op = "get_register_f32",
     .family = Family::Register,
     .handler = unchecked_op<handle_get_register_f32>,
     .advertised = Advertised::Yes},
    {.op = "damiao_state_many",
     .family = Family::NoPrelude,
     .handler = unchecked_op<handle_damiao_state_many>,
     .advertised = Advertised::Yes},
    {.op = "damiao_param_stream",
     .family = Family::NoPrelude,
     .handler = unchecked_op<ops::handle_param_stream_of<Vendor::Damiao>>,
     .advertised = Advertised::No},
};

}  // namespace

// moved_model is empty, so carry_over_defaults never changes a Damiao target. read_param is set,
// so Damiao is named by param_stream_vendors and build_param_snapshot accepts it. ping and
// before_status are left null.
const VendorAdapter kAdapter{
    .vendor = Vendor::Damiao,
    .moved_model = {},
    .moved_feedback_id = 0,
    .capabilities = {kTransports, kModes, kOpsUnified},
    .connect = connect,
    .motion = motion,
    .resend = resend,
    .stop = stop,
    .state = state,
    .before_status = nullptr,
    .ping = nullptr,
    .read_param = read_param,
    .stream_ids = stream_ids,
    .clear_error = clear_error,
    .parse_mode = parse_mode,
    .ensure_mode = ensure_mode,
    .request_feedback = request_feedback,
    .store_parameters = store_parameters,
    .set_zero_position = set_zero_position,
    .set_can_timeout_ms = set_can_timeout_ms,
    .scan_shares_bus = true,
    .scan = without_progress<cmd_scan_damiao>,
    .verify = verify_damiao,
    .set_id = set_id_damiao,
    .ops = kOwnOps,
    .param_push_type = "damiao_params",
};

}  // namespace tessiva::vendors::damiao
