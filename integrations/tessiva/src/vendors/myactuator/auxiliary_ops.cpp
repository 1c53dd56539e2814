// The MyActuator-only ops of the auxiliary family.
// GCC 12 under the sanitizers takes the error string of a success result for a possibly
// uninitialised one; the warning is the compiler's, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tessiva/vendors/myactuator/auxiliary_ops.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"

namespace tessiva::vendors::myactuator {

namespace {

namespace ma = motor_vendor_myactuator;
using protocol::timeout_ms_or;

// 500 degrees per second.
constexpr float kDefaultMaxSpeed = 8.726646f;

OpResult failed(const motor_core::MotorError& e) { return Failure(e.text()); }

// The bound MyActuator motor, or the reply's error.
std::expected<ma::MyActuatorMotor*, std::string> myactuator_motor(session::SessionCtx& s, std::string_view op) {
  if (!s.motor) return Failure(std::string(kMotorNotConnected));
  auto* m = s.motor_as<std::shared_ptr<ma::MyActuatorMotor>>();
  if (m == nullptr) return Failure(std::string(op) + " is supported for myactuator only");
  return m->get();
}

// "pos" and "max_speed" of "pos", checked before anything else.
Checked<PositionMove> read_position_move(const Json& msg) {
  auto pos = protocol::strict_f32_or(msg, "pos", 0.0f);
  if (!pos) return std::unexpected(std::move(pos.error()));
  auto max_speed = protocol::strict_f32_or(msg, "max_speed", kDefaultMaxSpeed);
  if (!max_speed) return std::unexpected(std::move(max_speed.error()));
  return PositionMove{*pos, *max_speed};
}

}  // namespace

OpResult handle_pos(const OpArgs& a, const PositionMove& move) {
  auto m = myactuator_motor(a.session, "pos");
  if (!m) return Failure(m.error());
  const auto [pos, max_speed] = move;
  if (auto r = (*m)->send_position_absolute_setpoint_rad(pos, max_speed, ma::DegreeFactor::Server); !r)
    return failed(r.error());
  return Json{{"op", "pos"}, {"pos", static_cast<double>(pos)}, {"max_speed", static_cast<double>(max_speed)}};
}

OpResult handle_current(const OpArgs& a, const float& amps) {
  auto m = myactuator_motor(a.session, "current");
  if (!m) return Failure(m.error());
  if (auto r = (*m)->send_current_setpoint(amps); !r) return failed(r.error());
  return Json{{"op", "current"}, {"current", static_cast<double>(amps)}};
}

Checked<PositionMove> check_pos(const Json& request) { return read_position_move(request); }

Checked<float> check_current(const Json& request) { return protocol::strict_f32_or(request, "current", 0.0f); }

OpResult handle_version(const OpArgs& a) {
  auto m = myactuator_motor(a.session, "version");
  if (!m) return Failure(m.error());
  if (auto r = (*m)->request_version_date(); !r) return failed(r.error());
  auto date = (*m)->await_version_date(timeout_ms_or(a.request, 500));
  if (!date) return failed(date.error());
  return Json{{"version", *date}};
}

// The answer is decoded by whichever reader drains the bus first (this one-shot poll or the
// polling thread), so the mode reported may be that of an earlier query.
OpResult handle_mode_query(const OpArgs& a) {
  session::SessionCtx& s = a.session;
  if (!s.controller || !s.motor) return Failure(std::string(kMotorNotConnected));
  auto* c = s.controller_as<std::shared_ptr<ma::MyActuatorController>>();
  auto* m = s.motor_as<std::shared_ptr<ma::MyActuatorMotor>>();
  if (c == nullptr || m == nullptr) return Failure(std::string("mode_query is supported for myactuator only"));
  if (auto r = (*m)->request_control_mode(); !r) return failed(r.error());
  if (auto r = (*c)->poll_feedback_once(); !r) return failed(r.error());
  const auto mode = (*m)->latest_control_mode();
  return Json{{"mode", mode ? Json(*mode) : Json(nullptr)}};
}

}  // namespace tessiva::vendors::myactuator
