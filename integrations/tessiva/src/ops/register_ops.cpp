// Maintenance ops through the bound motor's adapter (a vendor without the command is refused),
// RobStride's active-report switch, and the Damiao-only register reads and writes.
#include "tessiva/ops/register_ops.hpp"

#include <cstdint>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/damiao/damiao_motor.hpp"
#include "motor_vendors/robstride/robstride_motor.hpp"

namespace tessiva::ops {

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

// The register reads' register id: low 8 bits of a hex-or-dec text or an unsigned literal. A read
// changes nothing, so its id stays as forgiving as ever.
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

// What a register write puts into the motor: the register and its value, both checked before the
// bus is opened. Unlike a read, a write addresses exactly the register asked for (a rid of 277 is
// refused, not written to register 21) with exactly the value asked for.
Checked<RegisterWrite> read_register_write(const Json& msg, bool f32) {
  auto rid = commands::strict_id_or(msg, "rid", 0, 0xFF);
  if (!rid) return std::unexpected(std::move(rid.error()));
  RegisterWrite w{static_cast<std::uint8_t>(*rid), 0.0f, 0};
  if (f32) {
    auto v = commands::strict_f32_or(msg, "value", 0.0f);
    if (!v) return std::unexpected(std::move(v.error()));
    w.f32 = *v;
  } else {
    auto v = commands::strict_uint_or(msg, "value", UINT32_MAX, 0);
    if (!v) return std::unexpected(std::move(v.error()));
    w.u32 = static_cast<std::uint32_t>(*v);
  }
  return w;
}

OpResult write_register(SessionCtx& s, const RegisterWrite& w, bool f32) {
  auto* m = s.motor_as<std::shared_ptr<dm::DamiaoMotor>>();
  if (m == nullptr)
    return Failure(
        damiao_only(f32 ? "write_register_f32" : "write_register_u32", motor_vendor(s), "robstride_write_param"));
  if (f32) {
    if (auto r = (*m)->write_register_f32(w.rid, w.f32); !r) return Failure(r.error().text());
    return Json{{"rid", w.rid}, {"value", static_cast<double>(w.f32)}};
  }
  if (auto r = (*m)->write_register_u32(w.rid, w.u32); !r) return Failure(r.error().text());
  return Json{{"rid", w.rid}, {"value", w.u32}};
}

// The time-out a motor is given by set_can_timeout_ms, in milliseconds.
std::expected<std::uint32_t, std::string> can_timeout_of(const Json& msg) {
  auto ms = commands::strict_uint_or(msg, "timeout_ms", UINT32_MAX, 1000);
  if (!ms) return std::unexpected(std::move(ms.error()));
  return static_cast<std::uint32_t>(*ms);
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

OpResult handle_set_can_timeout_ms(const DispatchArgs& a, const std::uint32_t& ms) {
  SessionCtx& s = a.session;
  const auto set = bound_vendor(s).set_can_timeout_ms;
  if (set == nullptr) return Failure(not_supported("set_can_timeout_ms", motor_vendor(s)));
  return set(s, ms);
}

OpResult handle_get_register_u32(const DispatchArgs& a) { return get_register(a.session, a.request, false); }
OpResult handle_get_register_f32(const DispatchArgs& a) { return get_register(a.session, a.request, true); }
OpResult handle_write_register_u32(const DispatchArgs& a, const RegisterWrite& w) {
  return write_register(a.session, w, false);
}
OpResult handle_write_register_f32(const DispatchArgs& a, const RegisterWrite& w) {
  return write_register(a.session, w, true);
}

Checked<std::uint32_t> check_set_can_timeout_ms(const Json& request) { return can_timeout_of(request); }
Checked<RegisterWrite> check_write_register_u32(const Json& request) { return read_register_write(request, false); }
Checked<RegisterWrite> check_write_register_f32(const Json& request) { return read_register_write(request, true); }

}  // namespace tessiva::ops
