// Maintenance ops through the bound motor's adapter (a vendor without the command is refused),
// RobStride's active-report switch, and the Damiao-only register reads and writes.
#include "tessiva/ops/register_ops.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/damiao/damiao_motor.hpp"
#include "motor_vendors/robstride/robstride_motor.hpp"

namespace tessiva::router::handlers {

namespace {

using session::SessionCtx;
namespace dm = motor_vendor_damiao;
namespace rs = motor_vendor_robstride;

Vendor motor_vendor(const SessionCtx& s) { return session::vendor_of(*s.motor); }
const vendors::VendorAdapter& bound_vendor(const SessionCtx& s) { return vendors::adapter_for(motor_vendor(s)); }

// Runs one of the adapter's maintenance commands, or refuses the op for the bound vendor.
OpResult maintenance(SessionCtx& s, std::string_view op, Done (*command)(SessionCtx&), Json ok) {
  if (command == nullptr) return Failure(not_supported(op, motor_vendor(s)));
  if (auto r = command(s); !r) return Failure(r.error());
  return ok;
}

// Register ops exist on Damiao motors only; a RobStride user is pointed at the parameter ops.
std::string damiao_only(std::string_view op, Vendor v, std::string_view robstride_op) {
  std::string text = std::string(op) + " is damiao-only";
  if (v == Vendor::Robstride) text += "; use " + std::string(robstride_op);
  return text;
}

// The register ops' register id: low 8 bits of a hex-or-dec text or an unsigned literal.
std::uint8_t rid_of(const Json& msg) { return static_cast<std::uint8_t>(commands::as_u16(msg, "rid", 0) & 0xFF); }

OpResult get_register(SessionCtx& s, const Json& msg, bool f32) {
  auto* m = s.motor_as<std::shared_ptr<dm::DamiaoMotor>>();
  if (m == nullptr)
    return Failure(damiao_only(f32 ? "get_register_f32" : "get_register_u32", motor_vendor(s), "robstride_read_param"));
  const std::uint8_t rid = rid_of(msg);
  const auto timeout = commands::timeout_ms_or(msg, 1000);
  if (f32) {
    auto v = (*m)->get_register_f32(rid, timeout);
    if (!v) return Failure(v.error().text());
    return Json{{"rid", rid}, {"value", static_cast<double>(*v)}};
  }
  auto v = (*m)->get_register_u32(rid, timeout);
  if (!v) return Failure(v.error().text());
  return Json{{"rid", rid}, {"value", *v}};
}

OpResult write_register(SessionCtx& s, const Json& msg, bool f32) {
  auto* m = s.motor_as<std::shared_ptr<dm::DamiaoMotor>>();
  if (m == nullptr)
    return Failure(
        damiao_only(f32 ? "write_register_f32" : "write_register_u32", motor_vendor(s), "robstride_write_param"));
  const std::uint8_t rid = rid_of(msg);
  if (f32) {
    const float v = commands::number_as_f32(msg, "value", 0.0f);
    if (auto r = (*m)->write_register_f32(rid, v); !r) return Failure(r.error().text());
    return Json{{"rid", rid}, {"value", static_cast<double>(v)}};
  }
  const auto v = static_cast<std::uint32_t>(commands::non_negative_or(msg, "value", 0));
  if (auto r = (*m)->write_register_u32(rid, v); !r) return Failure(r.error().text());
  return Json{{"rid", rid}, {"value", v}};
}

}  // namespace

OpResult handle_clear_error(const DispatchArgs& a) {
  return maintenance(a.session, "clear_error", bound_vendor(a.session).clear_error, Json{{"cleared", true}});
}

OpResult handle_ensure_mode(const DispatchArgs& a) {
  SessionCtx& s = a.session;
  const auto timeout = commands::timeout_ms_or(a.request, 1000);
  const auto ensure = bound_vendor(s).ensure_mode;
  if (ensure == nullptr) return Failure(not_supported("ensure_mode", motor_vendor(s)));
  if (auto r = ensure(s, a.request, timeout); !r) return Failure(r.error());
  return Json{{"ensured", true}};
}

// Acts only on a controller and a motor of the same vendor: the poll must drain the bus the
// motor is on.
OpResult handle_request_feedback(const DispatchArgs& a) {
  SessionCtx& s = a.session;
  if (!s.controller || session::vendor_of(*s.controller) != motor_vendor(s))
    return Failure(std::string(kMotorNotConnected));
  return maintenance(s, "request_feedback", bound_vendor(s).request_feedback, Json{{"requested", true}});
}

OpResult handle_store_parameters(const DispatchArgs& a) {
  return maintenance(a.session, "store_parameters", bound_vendor(a.session).store_parameters, Json{{"stored", true}});
}

OpResult handle_set_zero_position(const DispatchArgs& a) {
  return maintenance(a.session, "set_zero_position", bound_vendor(a.session).set_zero_position,
                     Json{{"zero_set", true}});
}

OpResult handle_set_active_report(const DispatchArgs& a) {
  SessionCtx& s = a.session;
  auto* m = s.motor_as<std::shared_ptr<rs::RobstrideMotor>>();
  if (m == nullptr) return Failure(not_supported("set_active_report", motor_vendor(s)));
  // Only a JSON false switches the report off.
  const bool enabled = commands::bool_or(a.request, "enabled", true);
  if (auto r = (*m)->set_active_report(enabled); !r) return Failure(r.error().text());
  return Json{{"active_report", enabled}};
}

OpResult handle_set_can_timeout_ms(const DispatchArgs& a) {
  SessionCtx& s = a.session;
  const std::uint64_t ms = commands::non_negative_or(a.request, "timeout_ms", 1000);
  const auto set = bound_vendor(s).set_can_timeout_ms;
  if (set == nullptr) return Failure(not_supported("set_can_timeout_ms", motor_vendor(s)));
  return set(s, ms);
}

OpResult handle_get_register_u32(const DispatchArgs& a) { return get_register(a.session, a.request, false); }
OpResult handle_get_register_f32(const DispatchArgs& a) { return get_register(a.session, a.request, true); }
OpResult handle_write_register_u32(const DispatchArgs& a) { return write_register(a.session, a.request, false); }
OpResult handle_write_register_f32(const DispatchArgs& a) { return write_register(a.session, a.request, true); }

}  // namespace tessiva::router::handlers
