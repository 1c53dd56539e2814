// What the server does with HexFellow drives: open their controller on CAN FD, send MIT and
// profile-position commands (in radians; the driver puts turns on the wire), stop with a zero MIT
// command, read the status objects, and switch the drive mode.
#include "tessiva/vendors/hexfellow/adapter.hpp"
#include "tessiva/vendors/hexfellow/traits.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"
#include "tessiva/vendors/hexfellow/tools.hpp"

namespace tessiva::vendors::hexfellow {

namespace {

using session::SessionCtx;
namespace hf = motor_vendor_hexfellow;

hf::HexfellowMotor& motor(SessionCtx& s) { return session::bound_motor<hf::HexfellowMotor>(s); }

Done connect(SessionCtx& s) {
  const Target& t = s.target;
  auto c = open_controller(t, t.transport, OpenFor::Session);
  if (!c) return Failure(c.error());
  return session::bind_or_drop(s, std::move(*c), t.feedback_id);
}

Done send_mit(hf::HexfellowMotor& m, const session::MitCommand& c) {
  return as_done(m.command_mit_radians(c.pos, c.vel, c.kp, c.kd, c.tau));
}

Done send_pos_vel(hf::HexfellowMotor& m, const session::PosVelCommand& c) {
  return as_done(m.command_pos_vel_radians(c.pos, c.vlim));
}

Done motion(SessionCtx& s, const session::ActiveCommand& command, std::string_view, std::chrono::milliseconds) {
  if (const auto* c = std::get_if<session::MitCommand>(&command)) return send_mit(motor(s), *c);
  if (const auto* c = std::get_if<session::PosVelCommand>(&command)) return send_pos_vel(motor(s), *c);
  if (std::holds_alternative<session::VelCommand>(command))
    return Failure(std::string("vel is not supported for hexfellow; use pos_vel or mit"));
  return Failure(not_supported("force_pos", Vendor::Hexfellow));
}

Done resend(SessionCtx& s, const session::ActiveCommand& command) {
  if (const auto* c = std::get_if<session::MitCommand>(&command)) return send_mit(motor(s), *c);
  if (const auto* c = std::get_if<session::PosVelCommand>(&command)) return send_pos_vel(motor(s), *c);
  return Failure(std::string("vel/force_pos are not supported for hexfellow"));
}

// Zero targets and gains, with the sixth field of every MIT record.
Done stop(SessionCtx& s) { return as_done(motor(s).command_mit(hf::HexfellowMitCommand::zero(), hf::kControlTimeout)); }

std::expected<Json, std::string> state(SessionCtx& s) {
  auto r = motor(s).query_status(hf::kControlTimeout);
  if (!r) return Json{{"has_value", false}, {"vendor", "hexfellow"}};
  const auto& st = *r;
  // The mode display object is a signed byte on the drive (vendor modes are negative).
  return Json{{"has_value", true},
              {"vendor", "hexfellow"},
              {"mode_display", static_cast<std::int8_t>(st.mode_display)},
              {"statusword", st.statusword},
              {"pos", f32(st.position_rad())},
              {"vel", f32(st.velocity_rad_s())},
              {"torq", f32(st.torque_of_rated())},
              {"status_code", st.heartbeat_seen ? st.heartbeat_state : 0}};
}

Done ensure_mode(SessionCtx& s, std::uint8_t mode, std::chrono::milliseconds timeout) {
  return as_done(motor(s).ensure_mode_enabled(mode, timeout));
}

// The drive reports on its own; draining the bus once is the request.
Done request_feedback(SessionCtx& s) {
  return as_done(session::session_controller<hf::HexfellowController>(s)->poll_feedback_once());
}

constexpr std::string_view kTransports[] = {"auto", "socketcanfd"};
constexpr std::string_view kModes[] = {"mit", "pos_vel"};
constexpr std::string_view kOpsUnified[] = {"scan", "enable", "disable", "stop", "state_once", "status", "verify"};

}  // namespace

Opened<hf::HexfellowController> open_controller(const Target& t, Transport transport, OpenFor who) {
  // The session has always answered a serial-bridge target with the CAN FD hint; the tools name
  // the bridge.
  if (transport == Transport::SocketCan || (transport == Transport::DmSerial && who == OpenFor::Session))
    return Failure(std::string("hexfellow requires transport socketcanfd (or auto)"));
  if (transport == Transport::DmSerial) return Failure(dm_serial_refused(who));
  return opened(hf::HexfellowController::new_socketcanfd(t.channel), who);
}

std::expected<std::uint8_t, std::string> parse_mode(const Json& request) {
  const std::string* v = protocol::text_member(request, "mode");
  const std::string name = v != nullptr ? protocol::to_lower_unicode(*v) : "mit";
  if (name == "mit" || name == "1") return hf::kModeMit;
  if (name == "pos_vel" || name == "pos-vel" || name == "2") return hf::kModePositionVelocity;
  return std::unexpected(std::string("hexfellow mode must be mit|pos_vel"));
}

const VendorAdapter kAdapter{
    .vendor = Vendor::Hexfellow,
    .moved_model = "hexfellow",
    .moved_feedback_id = 0,
    .capabilities = {kTransports, kModes, kOpsUnified},
    .connect = connect,
    .motion = motion,
    .resend = resend,
    .stop = stop,
    .state = state,
    .before_status = nullptr,
    .ping = nullptr,
    .read_param = nullptr,
    .stream_ids = nullptr,
    .clear_error = nullptr,
    .parse_mode = parse_mode,
    .ensure_mode = ensure_mode,
    .request_feedback = request_feedback,
    .store_parameters = nullptr,
    .set_zero_position = nullptr,
    .set_can_timeout_ms = nullptr,
    .scan_shares_bus = false,
    .scan = without_progress<scan_hexfellow>,
    .verify = verify_hexfellow,
    .set_id = nullptr,
};

}  // namespace tessiva::vendors::hexfellow
