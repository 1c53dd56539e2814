// The auxiliary family: vendor ops the unified motion ops do not cover. MyActuator's
// absolute position move, current set-point, firmware date and control-mode query; HighTorque's
// one-shot status read.
// GCC 12 under the sanitizers takes the error string of a success result (built inside
// HandlerResult) for a possibly uninitialised one; the warning is the compiler's, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>

#include "tessiva/vendors/hightorque_ws.hpp"
#include "tessiva/router/handlers/control_fields.hpp"
#include "tessiva/router/handlers/families.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "motor_core/units.hpp"

namespace tessiva::router::handlers {

namespace {

using Err = std::unexpected<std::string>;
namespace ma = motor_vendor_myactuator;

using motor_core::kDegPerRad;
// 500 degrees per second.
constexpr float kDefaultMaxSpeed = 8.726646f;

// The same eight bytes are sent as they stand through send_hightorque_ext to the bound HighTorque
// motor. Only read_hightorque uses them here, and it waits for the reply as a separate step.
constexpr std::array<std::uint8_t, 8> kStatusRequest{0x17, 0x01, 0, 0, 0, 0, 0, 0};

// Turns a driver error into this family's string error by taking its text. The HighTorque helpers
// already return strings, so their errors are passed on directly instead.
OpResult failed(const motor_core::MotorError& e) { return Err(e.text()); }

// The bound MyActuator motor, or the reply's error.
std::expected<ma::MyActuatorMotor*, std::string> myactuator_motor(session::SessionCtx& s, std::string_view op) {
  // This check comes before the cast, so with no motor bound the reply names the missing
  // connection rather than the vendor.
  if (!s.motor) return Err(std::string("motor not connected"));
  auto* m = s.motor_as<std::shared_ptr<ma::MyActuatorMotor>>();
  // motor_as gives null when the session holds another vendor's motor, so the reply names the op,
  // e.g. "pos is supported for myactuator only".
  if (m == nullptr) return Err(std::string(op) + " is supported for myactuator only");
  // Returns the plain pointer held by the session's shared_ptr; the session keeps ownership, and
  // callers use the pointer only within one request.
  return m->get();
}

// Requests carry radians and radians per second; the driver gets degrees, so both are multiplied
// by kDegPerRad. For example, pos 1.5708 becomes about 90 degrees, and an absent max_speed of
// 8.726646 becomes 500 degrees per second.
OpResult position(session::SessionCtx& s, const Json& msg) {
  auto m = myactuator_motor(s, "pos");
  if (!m) return Err(m.error());
  // A missing or non-numeric "pos" commands position 0 rather than failing.
  const float pos = number_as_f32(msg, "pos", 0.0f);
  const float max_speed = number_as_f32(msg, "max_speed", kDefaultMaxSpeed);
  if (auto r = (*m)->send_position_absolute_setpoint(pos * kDegPerRad, max_speed * kDegPerRad); !r) return failed(r.error());
  // The reply echoes the radian values after float narrowing, not the degree values actually sent.
  return Json{{"op", "pos"}, {"pos", static_cast<double>(pos)}, {"max_speed", static_cast<double>(max_speed)}};
}

OpResult current(session::SessionCtx& s, const Json& msg) {
  auto m = myactuator_motor(s, "current");
  if (!m) return Err(m.error());
  // Amps go to the driver unconverted; an absent "current" sets a 0 A set-point.
  const float amps = number_as_f32(msg, "current", 0.0f);
  if (auto r = (*m)->send_current_setpoint(amps); !r) return failed(r.error());
  return Json{{"op", "current"}, {"current", static_cast<double>(amps)}};
}

OpResult version(session::SessionCtx& s, const Json& msg) {
  auto m = myactuator_motor(s, "version");
  if (!m) return Err(m.error());
  // The date is awaited only after the request frame has been sent without error. The wait
  // defaults to 500 ms and is cut to a day by timeout_ms_or.
  if (auto r = (*m)->request_version_date(); !r) return failed(r.error());
  auto date = (*m)->await_version_date(timeout_ms_or(msg, 500));
  if (!date) return failed(date.error());
  // Unlike pos and current, this reply carries no "op" member, only the date.
  return Json{{"version", *date}};
}

// The answer is decoded by whichever reader drains the bus first (this one-shot poll or the
// polling thread), so the mode reported may be that of an earlier query.
OpResult mode_query(session::SessionCtx& s) {
  // The controller is needed as well as the motor, because it performs the bus read that decodes
  // the reply.
  if (!s.controller || !s.motor) return Err(std::string("motor not connected"));
  auto* c = s.controller_as<std::shared_ptr<ma::MyActuatorController>>();
  auto* m = s.motor_as<std::shared_ptr<ma::MyActuatorMotor>>();
  if (c == nullptr || m == nullptr) return Err(std::string("mode_query is supported for myactuator only"));
  if (auto r = (*m)->request_control_mode(); !r) return failed(r.error());
  // There is a single poll with no wait or retry, so the mode read next may still be empty or left
  // over from before.
  if (auto r = (*c)->poll_feedback_once(); !r) return failed(r.error());
  const auto mode = (*m)->latest_control_mode();
  // When no mode has been decoded yet, the reply holds a JSON null rather than an error.
  return Json{{"mode", mode ? Json(*mode) : Json(nullptr)}};
}

// HighTorque sessions hold a bus handle and a bare motor id, not motor objects. The status is
// therefore read by sending the raw request and waiting for a status frame from that id.
OpResult read_hightorque(session::SessionCtx& s, const Json& msg) {
  if (!s.controller || !s.motor) return Err(std::string("motor not connected"));
  auto* bus = s.controller_as<session::HightorqueBus>();
  auto* id = s.motor_as<session::HightorqueMotorId>();
  if (bus == nullptr || id == nullptr) return Err(std::string("read op is reserved for hightorque"));
  if (auto r = vendors::send_hightorque_ext(*bus->bus, id->motor_id, kStatusRequest); !r) return Err(r.error());
  auto st = vendors::wait_hightorque_status_for_motor(*bus->bus, id->motor_id, timeout_ms_or(msg, 500));
  if (!st) return Err(st.error());
  // The outer expected carries bus errors. An empty inner optional means no status from this motor
  // arrived within the wait, and it is reported as a timeout.
  if (!*st) return Err(std::string("hightorque read timeout"));
  const auto& r = **st;
  // The raw codes are returned beside the converted values. Torque is the raw code divided by 100,
  // e.g. tqe_raw 250 gives 2.5.
  return Json{{"motor_id", r.motor_id},
              {"pos_raw", r.pos_raw},
              {"vel_raw", r.vel_raw},
              {"tqe_raw", r.tqe_raw},
              {"pos", static_cast<double>(motor_vendor_hightorque::position_from_code(r.pos_raw))},
              {"vel", static_cast<double>(motor_vendor_hightorque::velocity_from_code(r.vel_raw))},
              {"torq", static_cast<double>(static_cast<float>(r.tqe_raw) / 100.0f)}};
}

}  // namespace

HandlerResult handle_control_aux(const DispatchArgs& args) {
  const std::string_view op = args.op;
  // Any other op returns not_handled so that dispatch can ask the next family. Both spellings of
  // the mode query are accepted.
  if (op != "pos" && op != "current" && op != "version" && op != "mode_query" && op != "mode-query" && op != "read")
    return HandlerResult::not_handled();

  session::SessionCtx& s = args.session;
  // The connection is ensured before any op runs, and its error is returned unchanged.
  if (auto r = s.ensure_connected(); !r) return HandlerResult::failure(r.error());
  // The last branch is mode_query, because the list check above leaves only its two spellings at
  // that point.
  OpResult out = op == "pos"       ? position(s, args.request)
                 : op == "current" ? current(s, args.request)
                 : op == "version" ? version(s, args.request)
                 : op == "read"    ? read_hightorque(s, args.request)
                                   : mode_query(s);
  return out ? HandlerResult::success(std::move(*out)) : HandlerResult::failure(std::move(out.error()));
}

}  // namespace tessiva::router::handlers
