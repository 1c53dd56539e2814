// What the server does with MyActuator motors: open their controller, send velocity set-points
// (degrees on the wire), stop, ask for status and multi-turn angle before reading the state, and
// zero the position.
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "tessiva/vendors/myactuator/traits.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/vendors/myactuator/auxiliary_ops.hpp"

#include "tessiva/vendors/myactuator/tools.hpp"

namespace tessiva::vendors::myactuator {

namespace {

using session::SessionCtx;
namespace ma = motor_vendor_myactuator;

// Both helpers assume a connected session: controller dereferences the session controller pointer
// without a check, so they serve only after connect has bound one.
ma::MyActuatorMotor& motor(SessionCtx& s) { return session::bound_motor<ma::MyActuatorMotor>(s); }
ma::MyActuatorController& controller(SessionCtx& s) {
  return *session::session_controller<ma::MyActuatorController>(s);
}

// Opens a controller for the target's channel and transport as a session opener. It then hands it
// to bind_or_drop with the reply ID that ma::reply_id derives from motor_id and feedback_id.
Done connect(SessionCtx& s) {
  const Target& t = s.target;
  auto c = open_controller(t, t.transport, OpenFor::Session);
  if (!c) return Failure(c.error());
  return session::bind_or_drop(s, std::move(*c), ma::reply_id(t.motor_id, t.feedback_id));
}

// Only velocity commands move the motor, in rad/s converted with the server's degree factor; any
// other command fails as not supported for op.
Done motion(SessionCtx& s, const session::ActiveCommand& command, std::string_view op, std::chrono::milliseconds) {
  if (const auto* c = std::get_if<session::VelCommand>(&command))
    return as_done(motor(s).send_velocity_setpoint_rad(c->vel, ma::DegreeFactor::Server));
  return Failure(not_supported(op, Vendor::MyActuator));
}

// Repeats the same velocity set-point; other commands fail with a fixed text that does not name
// the op.
Done resend(SessionCtx& s, const session::ActiveCommand& command) {
  if (const auto* c = std::get_if<session::VelCommand>(&command))
    return as_done(motor(s).send_velocity_setpoint_rad(c->vel, ma::DegreeFactor::Server));
  return Failure(std::string("active command not supported for myactuator"));
}

Done stop(SessionCtx& s) { return as_done(motor(s).stop_motor()); }

// Nothing here waits: the replies to these requests land in the cache for a later snapshot.
std::expected<Json, std::string> state(SessionCtx& s) {
  // The results of the two requests and the poll are discarded, so a failed request still yields a
  // snapshot, perhaps an older state or has_value false.
  ma::MyActuatorMotor& m = motor(s);
  (void)m.request_status();
  (void)m.request_multi_turn_angle();
  (void)controller(s).poll_feedback_once();
  const auto st = m.latest_state();
  // No state has been cached yet: a normal reply with has_value false, not an error.
  if (!st) return Json{{"has_value", false}, {"vendor", "myactuator"}};
  // status_code carries the cached state's command field, and torq carries its current field
  // rather than a converted torque.
  return Json{{"has_value", true},
              {"vendor", "myactuator"},
              {"arbitration_id", st->arbitration_id},
              {"status_code", st->command},
              {"pos", f32(st->angle_rad())},
              {"vel", f32(st->speed_rad_s())},
              {"torq", f32(st->current)},
              {"t_mos", st->temperature}};
}

// "status" asks first, and unlike the snapshot it reports a failed request.
Done before_status(SessionCtx& s) {
  // Each step runs only if the one before succeeded; the first failure is returned and the later
  // steps are skipped.
  motor_core::Status r = motor(s).request_status();
  if (r) r = motor(s).request_multi_turn_angle();
  if (r) r = controller(s).poll_feedback_once();
  return as_done(r);
}

// Asks only for status, not for the multi-turn angle, then drains the bus once in this thread.
Done request_feedback(SessionCtx& s) {
  if (auto r = motor(s).request_status(); !r) return Failure(r.error().text());
  return as_done(controller(s).poll_feedback_once());
}

Done set_zero_position(SessionCtx& s) { return as_done(motor(s).set_current_position_as_zero()); }

// dm-serial is left out, matching open_controller, which refuses it.
constexpr std::string_view kTransports[] = {"auto", "socketcan", "socketcanfd"};
constexpr std::string_view kModes[] = {"pos_vel", "vel"};
constexpr std::string_view kOpsUnified[] = {"scan", "enable", "disable", "stop", "state_once", "status", "verify"};
// The document names the shared status first among MyActuator's own: its status asks the motor
// for its status and multi-turn angle before it reads the state.
constexpr std::string_view kSharedNativeBefore[] = {"status"};

}  // namespace

// dm-serial is refused with the caller's open prefix, socketcanfd gets the FD controller, and Auto
// and SocketCan get the classic one; opened adds the caller's kind to any open error.
Opened<ma::MyActuatorController> open_controller(const Target& t, Transport transport, OpenFor who) {
  using C = ma::MyActuatorController;
  if (transport == Transport::DmSerial) return Failure(std::string(open_failed_prefix(who)) + dm_serial_refused(who));
  if (transport == Transport::SocketCanFd) return opened(C::new_socketcanfd(t.channel), who);
  return opened(C::new_socketcan(t.channel), who);
}

namespace {

using ops::checked_op;
using ops::unchecked_op;

// pos and current run their check_ function on the request before the handler; mode_query and
// mode-query share one handler, and only the hyphenated name is advertised.
constexpr OpEntry kOwnOps[] = {
    {.op = "pos",
     .family = Family::Auxiliary,
     .handler = checked_op<check_pos, handle_pos>,
     .advertised = Advertised::No},
    {.op = "current",
     .family = Family::Auxiliary,
     .handler = checked_op<check_current, handle_current>,
     .advertised = Advertised::No},
    {.op = "version",
     .family = Family::Auxiliary,
     .handler = unchecked_op<handle_version>,
     .advertised = Advertised::Yes},
    {.op = "mode_query",
     .family = Family::Auxiliary,
     .handler = unchecked_op<handle_mode_query>,
     .advertised = Advertised::No},
    {.op = "mode-query",
     .family = Family::Auxiliary,
     .handler = unchecked_op<handle_mode_query>,
     .advertised = Advertised::Yes},
};

}  // namespace

// scan_shares_bus is false: each scan opens its own tool controller through open_controller and
// reports no progress. Hooks left null have no MyActuator handler here.
const VendorAdapter kAdapter{
    .vendor = Vendor::MyActuator,
    .moved_model = "X8",
    .moved_feedback_id = 0x241,
    .capabilities = {.transports = kTransports,
                     .modes = kModes,
                     .ops_unified = kOpsUnified,
                     .shared_native_before = kSharedNativeBefore},
    .connect = connect,
    .motion = motion,
    .resend = resend,
    .stop = stop,
    .state = state,
    .before_status = before_status,
    .ping = nullptr,
    .read_param = nullptr,
    .stream_ids = nullptr,
    .clear_error = nullptr,
    .parse_mode = nullptr,
    .ensure_mode = nullptr,
    .request_feedback = request_feedback,
    .store_parameters = nullptr,
    .set_zero_position = set_zero_position,
    .set_can_timeout_ms = nullptr,
    .scan_shares_bus = false,
    .scan = without_progress<scan_myactuator>,
    .verify = verify_myactuator,
    .set_id = nullptr,
    .ops = kOwnOps,
};

}  // namespace tessiva::vendors::myactuator
