// The register family's Damiao ops: register reads and writes ("get_register_u32",
// "get_register_f32", "write_register_u32", "write_register_f32"). Other vendors are refused; a
// RobStride user is pointed at the parameter ops.
#include "tessiva/vendors/damiao/own_ops.hpp"

#include <cstdint>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "motor_vendors/damiao/damiao_motor.hpp"

namespace tessiva::vendors::damiao {

namespace {

using session::SessionCtx;
namespace dm = motor_vendor_damiao;

Vendor motor_vendor(const SessionCtx& s) { return session::vendor_of(*s.motor); }

// Register ops exist on Damiao motors only; a RobStride user is pointed at the parameter ops.
std::string damiao_only(std::string_view op, Vendor v, std::string_view robstride_op) {
  std::string text = std::string(op) + " is damiao-only";
  if (v == Vendor::Robstride) text += "; use " + std::string(robstride_op);
  return text;
}

// The register reads' register id: low 8 bits of a hex-or-dec text or an unsigned literal. A read
// changes nothing, so its id stays as forgiving as ever.
std::uint8_t rid_of(const Json& msg) { return static_cast<std::uint8_t>(protocol::as_u16(msg, "rid", 0) & 0xFF); }

OpResult get_register(SessionCtx& s, const Json& msg, bool f32) {
  auto* m = s.motor_as<std::shared_ptr<dm::DamiaoMotor>>();
  if (m == nullptr)
    return Failure(damiao_only(f32 ? "get_register_f32" : "get_register_u32", motor_vendor(s), "robstride_read_param"));
  const std::uint8_t rid = rid_of(msg);
  const auto timeout = protocol::timeout_ms_or(msg, 1000);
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
  auto rid = protocol::strict_id_or(msg, "rid", 0, 0xFF);
  if (!rid) return std::unexpected(std::move(rid.error()));
  RegisterWrite w{static_cast<std::uint8_t>(*rid), 0.0f, 0};
  if (f32) {
    auto v = protocol::strict_f32_or(msg, "value", 0.0f);
    if (!v) return std::unexpected(std::move(v.error()));
    w.f32 = *v;
  } else {
    auto v = protocol::strict_uint_or(msg, "value", UINT32_MAX, 0);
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

}  // namespace

OpResult handle_get_register_u32(const OpArgs& a) { return get_register(a.session, a.request, false); }
OpResult handle_get_register_f32(const OpArgs& a) { return get_register(a.session, a.request, true); }
OpResult handle_write_register_u32(const OpArgs& a, const RegisterWrite& w) {
  return write_register(a.session, w, false);
}
OpResult handle_write_register_f32(const OpArgs& a, const RegisterWrite& w) {
  return write_register(a.session, w, true);
}

Checked<RegisterWrite> check_write_register_u32(const Json& request) { return read_register_write(request, false); }
Checked<RegisterWrite> check_write_register_f32(const Json& request) { return read_register_write(request, true); }

}  // namespace tessiva::vendors::damiao
