// What the server does with RobStride motors: open their controller, switch the run mode (the
// driver's switch_run_mode: switch, re-enable, settle) before a motion command, send MIT and
// velocity frames and the position-mode parameter writes, stop with a zero velocity target, ping,
// read the state with its fault report and the parameter stream, and the maintenance commands.
#include "tessiva/vendors/robstride/adapter.hpp"
#include "tessiva/vendors/robstride/traits.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/vendors/robstride/param_ops.hpp"
#include "tessiva/ops/session_ops.hpp"

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/robstride/tools.hpp"
#include "motor_core/text.hpp"

namespace tessiva::vendors::robstride {

namespace {

using session::SessionCtx;
namespace rs = motor_vendor_robstride;

rs::RobstrideMotor& motor(SessionCtx& s) { return session::bound_motor<rs::RobstrideMotor>(s); }

Done connect(SessionCtx& s) {
  const Target& t = s.target;
  auto c = open_controller(t, t.transport, OpenFor::Session);
  if (!c) return Failure(c.error());
  return session::bind_or_drop(s, std::move(*c), t.feedback_id);
}

Done resend(SessionCtx& s, const session::ActiveCommand& command) {
  rs::RobstrideMotor& m = motor(s);
  if (const auto* c = std::get_if<session::MitCommand>(&command))
    return as_done(m.send_cmd_mit(c->pos, c->vel, c->kp, c->kd, c->tau));
  if (const auto* c = std::get_if<session::VelCommand>(&command)) return as_done(m.set_velocity_target(c->vel));
  if (const auto* c = std::get_if<session::PosVelCommand>(&command)) return as_done(m.send_position_target(c->pos, c->vlim));
  return Failure(not_supported("force_pos", Vendor::Robstride));
}

// Puts the motor into run mode `mode` (0 MIT, 1 position, 2 velocity) by the driver's rule:
// the switch, then every motor of the session's controller enabled again and a pause. Only a
// failed switch is named as such; an enable error is passed on as it is.
Done ensure_run_mode(SessionCtx& s, rs::RobstrideMotor& m, std::int8_t mode, std::string_view op) {
  // A bound RobStride motor always comes with its controller; a session without one has no motor.
  auto* controller = session::session_controller<rs::RobstrideController>(s);
  if (controller == nullptr) return Failure(std::string(kMotorNotConnected));
  auto r = controller->switch_run_mode(m, mode);
  if (r) return {};
  if (r.error().step == rs::RunModeSwitchError::Step::Switch)
    return Failure("robstride " + std::string(op) + " mode switch failed: " + r.error().error.text());
  return Failure(r.error().error.text());
}

// The position-loop gain: "loc_kp" decides alone when given, even when it is negative (no gain
// is written then); otherwise "kp". Both were read and checked with the op's other numbers
// before the bus was opened.
std::optional<float> position_gain(const session::PosVelCommand& c) {
  const float g = c.loc_kp.value_or(c.kp);
  if (g < 0.0f) return std::nullopt;
  return g;
}

Done motion(SessionCtx& s, const session::ActiveCommand& command, std::string_view op, std::chrono::milliseconds) {
  if (std::holds_alternative<session::ForcePosCommand>(command))
    return Failure(not_supported("force_pos", Vendor::Robstride));
  rs::RobstrideMotor& m = motor(s);
  const std::int8_t mode = std::holds_alternative<session::MitCommand>(command)   ? rs::kRunModeMit
                           : std::holds_alternative<session::VelCommand>(command) ? rs::kRunModeVelocity
                                                                                  : rs::kRunModeProfilePosition;
  if (auto r = ensure_run_mode(s, m, mode, op); !r) return r;
  const auto* c = std::get_if<session::PosVelCommand>(&command);
  if (c == nullptr) return resend(s, command);
  // Position mode: speed limit, gain, then the target. Stops at the first failure; writes
  // already made stay in force on the motor.
  return as_done(m.send_position_target(c->pos, c->vlim, position_gain(*c)));
}

Done stop(SessionCtx& s) { return as_done(motor(s).set_velocity_target(0.0f)); }

OpResult ping(SessionCtx& s, std::chrono::milliseconds timeout) {
  if (auto r = s.ensure_connected(); !r) return Failure(r.error());
  if (s.motor_as<std::shared_ptr<rs::RobstrideMotor>>() == nullptr) return Failure(std::string(kMotorNotConnected));
  auto reply = motor(s).ping(timeout);
  if (!reply) return Failure(reply.error().text());
  return Json{
      {"pong", true}, {"vendor", "robstride"}, {"device_id", reply->device_id}, {"responder_id", reply->responder_id}};
}

// Drains the bus once in this thread, then reads the cache.
std::expected<Json, std::string> state(SessionCtx& s) {
  if (auto r = session::session_controller<rs::RobstrideController>(s)->poll_feedback_once(); !r)
    return Failure(r.error().text());
  rs::RobstrideMotor& m = motor(s);
  const auto st = m.latest_state();
  if (!st) return Json{{"has_value", false}, {"vendor", "robstride"}};
  Json fault = nullptr;
  if (const auto f = m.latest_fault_report()) {
    fault = Json{{"fault_raw", f->fault_raw},
                 {"warning_raw", f->warning_raw},
                 {"faults",
                  {{"phase_a_overcurrent", f->phase_a_overcurrent},
                   {"stall_overload", f->stall_overload},
                   {"position_init_fault", f->position_init_fault},
                   {"hardware_id_fault", f->hardware_id_fault},
                   {"encoder_uncalibrated", f->encoder_uncalibrated},
                   {"phase_c_overcurrent", f->phase_c_overcurrent},
                   {"phase_b_overcurrent", f->phase_b_overcurrent},
                   {"overvoltage", f->overvoltage},
                   {"undervoltage", f->undervoltage},
                   {"driver_fault", f->driver_fault},
                   {"overtemperature", f->overtemperature}}},
                 {"warnings", {{"overtemperature_warning", f->overtemperature_warning}}}};
  }
  return Json{{"has_value", true},
              {"vendor", "robstride"},
              {"arbitration_id", st->arbitration_id},
              {"device_id", st->device_id},
              {"status_code", 0},
              {"pos", f32(st->position)},
              {"vel", f32(st->velocity)},
              {"torq", f32(st->torque)},
              {"t_mos", f32(st->temperature)},
              {"flags",
               {{"uncalibrated", st->uncalibrated},
                {"stall", st->stall},
                {"magnetic_encoder_fault", st->magnetic_encoder_fault},
                {"overtemperature", st->overtemperature},
                {"overcurrent", st->overcurrent},
                {"undervoltage", st->undervoltage}}},
              {"fault_report", std::move(fault)}};
}

std::string param_type_name(rs::ParameterType t) {
  switch (t) {
    case rs::ParameterType::I8: return "i8";
    case rs::ParameterType::U8: return "u8";
    case rs::ParameterType::U16: return "u16";
    case rs::ParameterType::U32: return "u32";
    case rs::ParameterType::F32: return "f32";
  }
  return "unknown";
}

// One parameter of the parameter stream, read even when the table does not know the index: the
// motor may.
void read_param(SessionCtx& s, std::uint16_t id, std::chrono::milliseconds timeout, Json& params, Json& values) {
  const auto info = rs::parameter_info(id);
  const std::string name = info ? std::string(info->name) : "unknown";
  Json item{{"param_id", id}, {"name", name}};
  auto r = motor(s).get_parameter(id, timeout);
  if (r) {
    const Json value = param_value_json(*r);
    item["type"] = info ? param_type_name(info->type) : "u32";
    item["value"] = value;
    item["ok"] = true;
    values[info ? name : "0x" + motor_core::hex_upper(id, 4)] = value;
  } else {
    item["type"] = info ? param_type_name(info->type) : "unknown";
    item["ok"] = false;
    item["error"] = r.error().text();
  }
  params.push_back(std::move(item));
}

Done clear_error(SessionCtx& s) { return as_done(motor(s).clear_error()); }

Done ensure_mode(SessionCtx& s, std::uint8_t mode, std::chrono::milliseconds timeout) {
  return as_done(motor(s).ensure_control_mode(static_cast<std::int8_t>(mode), timeout));
}

// Feedback arrives on its own (active report); draining the bus once is the request.
Done request_feedback(SessionCtx& s) {
  return as_done(session::session_controller<rs::RobstrideController>(s)->poll_feedback_once());
}

Done store_parameters(SessionCtx& s) { return as_done(motor(s).save_parameters()); }
Done set_zero_position(SessionCtx& s) { return as_done(motor(s).set_zero_position()); }

OpResult set_can_timeout_ms(SessionCtx& s, std::uint32_t ms) {
  if (auto r = motor(s).set_can_timeout_ms(ms); !r)
    return Failure(r.error().text());
  return Json{{"timeout_ms", ms}, {"param_id", "0x" + motor_core::hex_upper(rs::kParamCanTimeout, 4)}};
}

constexpr std::string_view kTransports[] = {"auto", "socketcan", "socketcanfd"};
constexpr std::string_view kModes[] = {"mit", "pos_vel", "vel"};
constexpr std::string_view kOpsUnified[] = {"scan", "set_id", "enable", "disable", "stop", "state_once", "status",
                                            "verify"};
// The document names the shared set_active_report among RobStride's own: the vendor whose motors
// switch their periodic reports.
constexpr std::string_view kSharedNativeAfter[] = {"set_active_report"};

// The parameter stream's default lists.
std::span<const std::uint16_t> stream_ids(bool full) {
  return full ? full_ids() : realtime_ids();
}

}  // namespace

Opened<rs::RobstrideController> open_controller(const Target& t, Transport transport, OpenFor who) {
  using C = rs::RobstrideController;
  if (transport == Transport::DmSerial) return Failure(std::string(open_failed_prefix(who)) + dm_serial_refused(who));
  if (transport == Transport::SocketCanFd) return opened(C::new_socketcanfd(t.channel), who);
  return opened(C::new_socketcan(t.channel), who);
}

Json param_value_json(const rs::ParameterValue& value) {
  return std::visit(
      [](auto v) -> Json {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, float>)
          return Json(static_cast<double>(v));
        else if constexpr (std::is_same_v<T, std::int8_t>)
          return Json(static_cast<std::int64_t>(v));
        else
          return Json(static_cast<std::uint64_t>(v));
      },
      value.storage());
}

std::expected<std::uint8_t, std::string> parse_mode(const Json& request) {
  static constexpr protocol::ModeName kModes[] = {
      {"mit", 0}, {"pos", 1}, {"position", 1}, {"vel", 2}, {"velocity", 2},
  };
  return protocol::parse_mode(request, kModes,
                              {"unsupported robstride mode string: ", "unsupported robstride mode value: ", 0, 2});
}

namespace {

Done set_active_report(SessionCtx& s, bool enabled) {
  return as_done(session::bound_motor<rs::RobstrideMotor>(s).set_active_report(enabled));
}

using ops::checked_op;
using ops::unchecked_op;

constexpr OpEntry kOwnOps[] = {
    {.op = "robstride_param_stream",
     .family = Family::NoPrelude,
     .handler = unchecked_op<ops::handle_param_stream_of<Vendor::Robstride>>,
     .advertised = Advertised::No},
    {.op = "robstride_ping",
     .family = Family::Register,
     .handler = unchecked_op<handle_robstride_ping>,
     .advertised = Advertised::Yes},
    {.op = "robstride_read_param",
     .family = Family::Register,
     .handler = unchecked_op<handle_robstride_read_param>,
     .advertised = Advertised::Yes},
    {.op = "robstride_write_param",
     .family = Family::Register,
     .handler = checked_op<check_robstride_write_param, handle_robstride_write_param>,
     .advertised = Advertised::Yes},
};

}  // namespace

const VendorAdapter kAdapter{
    .vendor = Vendor::Robstride,
    .moved_model = "rs-00",
    .moved_feedback_id = 0xFD,
    .capabilities = {.transports = kTransports,
                     .modes = kModes,
                     .ops_unified = kOpsUnified,
                     .shared_native_after = kSharedNativeAfter},
    .connect = connect,
    .motion = motion,
    .resend = resend,
    .stop = stop,
    .state = state,
    .before_status = nullptr,
    .ping = ping,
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
    .scan_reports_progress = true,
    .scan = cmd_scan_robstride_with_progress,
    .verify = verify_robstride,
    .set_id = set_id_robstride,
    .ops = kOwnOps,
    .set_active_report = set_active_report,
    .param_push_type = "robstride_params",
};

}  // namespace tessiva::vendors::robstride
