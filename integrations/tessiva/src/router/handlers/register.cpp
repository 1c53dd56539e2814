// The register family: maintenance ops on the session's bound motor (clearing faults, control
// mode, ping, feedback requests, storing, zeroing, active report, CAN time-out), the Damiao
// register reads and writes, and the RobStride parameter reads and writes.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "tessiva/commands/parse.hpp"
#include "tessiva/text_case.hpp"
#include "tessiva/vendors/hightorque_ws.hpp"
#include "tessiva/router/handlers/control_fields.hpp"
#include "tessiva/router/handlers/families.hpp"
#include "tessiva/router/handlers/register_params.hpp"
#include "motor_core/text.hpp"

namespace tessiva::router::handlers {

namespace {

using Err = std::unexpected<std::string>;
namespace dm = motor_vendor_damiao;
namespace hf = motor_vendor_hexfellow;
namespace ma = motor_vendor_myactuator;
namespace rs = motor_vendor_robstride;

// This is the same request as the auxiliary read, but here request_feedback only sends it and
// never waits for the answer.
constexpr std::array<std::uint8_t, 8> kHightorqueStatusRequest{0x17, 0x01, 0, 0, 0, 0, 0, 0};

// Maps a driver Status to the op's reply: the error text on failure, otherwise the success JSON
// prepared by the caller.
OpResult status_or(const motor_core::Status& s, Json data) {
  if (!s) return Err(s.error().text());
  return data;
}

// Builds text such as "clear_error is not supported for <vendor name>", with the name taken from
// vendor_name.
std::string not_supported(std::string_view op, Vendor v) {
  return std::string(op) + " is not supported for " + std::string(vendor_name(v));
}

// Pointer to the session motor's shared_ptr when the bound motor is of type T, else null. The ops
// below try each vendor in turn with it.
template <class T>
std::shared_ptr<T>* bound(session::SessionCtx& s) {
  return s.motor_as<std::shared_ptr<T>>();
}

// The Damiao register ops' register id: low 8 bits of a hex-or-dec text or an integer.
std::uint8_t rid_of(const Json& msg) { return static_cast<std::uint8_t>(commands::as_u16(msg, "rid", 0) & 0xFF); }

// Register ops exist on Damiao motors only; a RobStride user is pointed at the parameter ops.
std::string damiao_only(std::string_view op, Vendor v, std::string_view robstride_op) {
  // For example, get_register_u32 on a RobStride motor gives "get_register_u32 is damiao-only; use
  // robstride_read_param". Other vendors get only the first part.
  std::string text = std::string(op) + " is damiao-only";
  if (v == Vendor::Robstride) text += "; use " + std::string(robstride_op);
  return text;
}

// Only Damiao and RobStride motors are handled; any other vendor gets the not-supported text.
OpResult clear_error(session::SessionCtx& s) {
  const Json ok{{"cleared", true}};
  if (auto* m = bound<dm::DamiaoMotor>(s)) return status_or((*m)->clear_error(), ok);
  if (auto* m = bound<rs::RobstrideMotor>(s)) return status_or((*m)->clear_error(), ok);
  return Err(not_supported("clear_error", session::vendor_of(*s.motor)));
}

OpResult ensure_mode(session::SessionCtx& s, const Json& msg) {
  const Json ok{{"ensured", true}};
  // Each vendor parses its mode from the request in its own way; all of them share this wait,
  // which defaults to 1000 ms.
  const auto timeout = timeout_ms_or(msg, 1000);
  if (auto* m = bound<dm::DamiaoMotor>(s)) {
    auto mode = commands::parse_damiao_mode(msg);
    if (!mode) return Err(mode.error());
    return status_or((*m)->ensure_control_mode(*mode, timeout), ok);
  }
  if (auto* m = bound<rs::RobstrideMotor>(s)) {
    auto mode = commands::parse_robstride_mode(msg);
    if (!mode) return Err(mode.error());
    // The parsed RobStride mode is narrowed to a signed byte, the type the driver's mode takes.
    return status_or((*m)->ensure_control_mode(static_cast<std::int8_t>(*mode), timeout), ok);
  }
  if (auto* m = bound<hf::HexfellowMotor>(s)) {
    // HexFellow drive modes: 5 is MIT, 1 is profile position.
    const Json* v = commands::member(msg, "mode");
    // A missing or non-string mode means "mit". The name is lower-cased first, so "MIT" also
    // matches.
    const std::string name = v != nullptr && v->is_string() ? to_lower_unicode(v->get_ref<const std::string&>()) : "mit";
    std::uint8_t mode = 0;
    // The request aliases "1" and "2" are not the drive codes: "1" selects drive mode 5 and "2"
    // selects drive mode 1.
    if (name == "mit" || name == "1") mode = 5;
    else if (name == "pos_vel" || name == "pos-vel" || name == "2") mode = 1;
    else return Err(std::string("hexfellow mode must be mit|pos_vel"));
    return status_or((*m)->ensure_mode_enabled(mode, timeout), ok);
  }
  return Err(not_supported("ensure_mode", session::vendor_of(*s.motor)));
}

OpResult robstride_ping(session::SessionCtx& s, const Json& msg) {
  auto* m = bound<rs::RobstrideMotor>(s);
  if (m == nullptr) return Err(std::string("robstride_ping requires vendor=robstride"));
  // The ping waits 200 ms by default; the reply gives both the device id and the responder id.
  auto reply = (*m)->ping(timeout_ms_or(msg, 200));
  if (!reply) return Err(reply.error().text());
  return Json{{"device_id", reply->device_id}, {"responder_id", reply->responder_id}};
}

// Acts only on a controller and a motor of the same vendor: the poll must drain the bus the
// motor is on.
OpResult request_feedback(session::SessionCtx& s) {
  const Json ok{{"requested", true}};
  // handle_register has already checked s.motor before this runs. A controller of another vendor
  // is reported like a missing one.
  if (!s.controller || session::vendor_of(*s.controller) != session::vendor_of(*s.motor))
    return Err(std::string("motor not connected"));
  // The controller_as results inside the branches are dereferenced without a null check. Only the
  // vendor comparison above ties the controller's type to the motor's.
  return std::visit(
      [&](auto& m) -> OpResult {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::shared_ptr<dm::DamiaoMotor>>) {
          // A Damiao motor issues its own feedback request; no controller poll follows.
          return status_or(m->request_motor_feedback(), ok);
        } else if constexpr (std::is_same_v<M, std::shared_ptr<hf::HexfellowMotor>>) {
          return status_or((*s.controller_as<std::shared_ptr<hf::HexfellowController>>())->poll_feedback_once(), ok);
        } else if constexpr (std::is_same_v<M, session::HightorqueMotorId>) {
          auto r = vendors::send_hightorque_ext(*s.controller_as<session::HightorqueBus>()->bus, m.motor_id,
                                                kHightorqueStatusRequest);
          if (!r) return Err(r.error());
          return ok;
        } else if constexpr (std::is_same_v<M, std::shared_ptr<ma::MyActuatorMotor>>) {
          // A failed status request returns before the single controller poll is made.
          if (auto r = m->request_status(); !r) return Err(r.error().text());
          return status_or((*s.controller_as<std::shared_ptr<ma::MyActuatorController>>())->poll_feedback_once(), ok);
        } else {
          // Any alternative not matched above takes this branch and goes through the RobStride
          // controller.
          return status_or((*s.controller_as<std::shared_ptr<rs::RobstrideController>>())->poll_feedback_once(), ok);
        }
      },
      *s.motor);
}

OpResult store_parameters(session::SessionCtx& s) {
  const Json ok{{"stored", true}};
  // Damiao's store_parameters and RobStride's save_parameters both serve this one op.
  if (auto* m = bound<dm::DamiaoMotor>(s)) return status_or((*m)->store_parameters(), ok);
  if (auto* m = bound<rs::RobstrideMotor>(s)) return status_or((*m)->save_parameters(), ok);
  return Err(not_supported("store_parameters", session::vendor_of(*s.motor)));
}

OpResult set_zero_position(session::SessionCtx& s) {
  const Json ok{{"zero_set", true}};
  if (auto* m = bound<dm::DamiaoMotor>(s)) return status_or((*m)->set_zero_position(), ok);
  // MyActuator has its own call, which makes the current position the zero.
  if (auto* m = bound<ma::MyActuatorMotor>(s)) return status_or((*m)->set_current_position_as_zero(), ok);
  if (auto* m = bound<rs::RobstrideMotor>(s)) return status_or((*m)->set_zero_position(), ok);
  return Err(not_supported("set_zero_position", session::vendor_of(*s.motor)));
}

OpResult set_active_report(session::SessionCtx& s, const Json& msg) {
  auto* m = bound<rs::RobstrideMotor>(s);
  if (m == nullptr) return Err(not_supported("set_active_report", session::vendor_of(*s.motor)));
  // Only a JSON false switches the report off.
  const Json* v = commands::member(msg, "enabled");
  // Only a JSON false disables the report. An absent member, a true value or a non-boolean value
  // such as the string "false" all enable it.
  const bool enabled = !(v != nullptr && v->is_boolean() && !v->get<bool>());
  return status_or((*m)->set_active_report(enabled), Json{{"active_report", enabled}});
}

OpResult set_can_timeout_ms(session::SessionCtx& s, const Json& msg) {
  // Both vendors use only the low 32 bits of the count. The reply still echoes the full 64-bit
  // value that was requested.
  const std::uint64_t ms = unsigned_or(msg, "timeout_ms", 1000);
  const auto low32 = static_cast<std::uint32_t>(ms);
  if (auto* m = bound<dm::DamiaoMotor>(s)) {
    // Register 9 counts in 50 µs steps.
    const std::uint64_t steps = static_cast<std::uint64_t>(low32) * 20;
    // Counts of 214748365 ms or more give more steps than 32 bits can hold, so they are saturated
    // to 0xFFFFFFFF.
    const auto reg = static_cast<std::uint32_t>(std::min<std::uint64_t>(steps, 0xFFFFFFFFu));
    return status_or((*m)->write_register_u32(9, reg), Json{{"timeout_ms", ms}, {"reg9_value", reg}});
  }
  if (auto* m = bound<rs::RobstrideMotor>(s))
    return status_or((*m)->write_parameter(rs::kParamCanTimeout, rs::ParameterValue::U32(low32)),
                     Json{{"timeout_ms", ms}, {"param_id", "0x7028"}});
  return Err(not_supported("set_can_timeout_ms", session::vendor_of(*s.motor)));
}

// One function serves both widths: f32 selects the float read and converts the reply to double.
// The wait defaults to 1000 ms.
OpResult get_register(session::SessionCtx& s, const Json& msg, bool f32) {
  const std::string_view op = f32 ? "get_register_f32" : "get_register_u32";
  auto* m = bound<dm::DamiaoMotor>(s);
  if (m == nullptr) return Err(damiao_only(op, session::vendor_of(*s.motor), "robstride_read_param"));
  // Only the low byte of the id is kept, so "0x109" addresses register 0x09.
  const std::uint8_t rid = rid_of(msg);
  const auto timeout = timeout_ms_or(msg, 1000);
  if (f32) {
    auto v = (*m)->get_register_f32(rid, timeout);
    if (!v) return Err(v.error().text());
    return Json{{"rid", rid}, {"value", static_cast<double>(*v)}};
  }
  auto v = (*m)->get_register_u32(rid, timeout);
  if (!v) return Err(v.error().text());
  return Json{{"rid", rid}, {"value", *v}};
}

// Writes go out without a wait or read-back, and a missing "value" writes 0.
OpResult write_register(session::SessionCtx& s, const Json& msg, bool f32) {
  const std::string_view op = f32 ? "write_register_f32" : "write_register_u32";
  auto* m = bound<dm::DamiaoMotor>(s);
  if (m == nullptr) return Err(damiao_only(op, session::vendor_of(*s.motor), "robstride_write_param"));
  const std::uint8_t rid = rid_of(msg);
  if (f32) {
    const float v = number_as_f32(msg, "value", 0.0f);
    return status_or((*m)->write_register_f32(rid, v), Json{{"rid", rid}, {"value", static_cast<double>(v)}});
  }
  // Negative or fractional values fall back to 0. Values wider than 32 bits keep only their low
  // bits, so 4294967296 is written as 0.
  const auto v = static_cast<std::uint32_t>(unsigned_or(msg, "value", 0));
  return status_or((*m)->write_register_u32(rid, v), Json{{"rid", rid}, {"value", v}});
}

OpResult robstride_param(session::SessionCtx& s, const Json& msg, bool write) {
  auto* m = bound<rs::RobstrideMotor>(s);
  if (m == nullptr)
    return Err(std::string(write ? "robstride_write_param" : "robstride_read_param") + " requires vendor=robstride");
  // The motor is passed by reference to the parameter handlers, which read only the request and
  // never the session.
  return write ? handle_robstride_write_param(**m, msg) : handle_robstride_read_param(**m, msg);
}

// --- RobStride parameter ops ---

// "type", or "param_type" only when "type" is absent; lower-cased; "f32" by default.
std::string type_name(const Json& msg) {
  const Json* t = commands::member(msg, "type");
  if (t == nullptr) t = commands::member(msg, "param_type");
  // If "type" exists but is not a string, the result is "f32", even when "param_type" holds a
  // string.
  if (t == nullptr || !t->is_string()) return "f32";
  return to_lower_unicode(t->get_ref<const std::string&>());
}

std::string not_type(std::uint16_t index, std::string_view type) {
  // For example, index 0x7019 and type "u16" give "parameter 0x7019 is not u16".
  return "parameter 0x" + motor_core::hex_upper(index, 4) + " is not " + std::string(type);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must already be lower case, as every literal passed
// here is.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

// Turns the write value into text so that strings and JSON numbers go through the same parsers.
// Booleans become "1" or "0". Null, arrays and objects give empty text, which parse_f32_text
// rejects.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number()) return to_json_text(value);
  return "";
}

// Accepts an optional sign followed by inf, infinity or nan in any case, or a decimal literal. Hex
// floats, spaces and trailing text are not accepted. "1.", ".5" and "-2e-3" pass, while ".", "e5"
// and "1e" fail.
std::expected<float, std::string> parse_f32_text(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return Err(std::string("invalid float literal")); };
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  // The sign is dropped here, so "-nan" also gives a quiet NaN.
  if (equals_ascii_nocase(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent with at least one digit.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // A lone "." or a bare exponent has no digits and fails here.
  if (int_digits + frac_digits == 0) return invalid();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return invalid();
  }
  if (i != body.size()) return invalid();
  // The grammar is checked; strtof does the correctly rounded conversion (overflow gives
  // infinity, underflow zero or a subnormal, both as wanted).
  const std::string copy(text);
  errno = 0;
  return std::strtof(copy.c_str(), nullptr);
}

OpResult handle_robstride_read_param(rs::RobstrideMotor& motor, const Json& msg) {
  // The parameter defaults to 0x7019 and the wait to 500 ms.
  const std::uint16_t index = commands::as_u16(msg, "param_id", 0x7019);
  const auto timeout = timeout_ms_or(msg, 500);
  const std::string type = type_name(msg);
  Json value;
  std::string reply_type = type;
  // The three unsigned types share one generic read and then demand the requested width; i8 has a
  // read of its own.
  if (type == "u8" || type == "u16" || type == "u32") {
    auto v = motor.get_parameter(index, timeout);
    if (!v) return Err(v.error().text());
    std::optional<std::uint32_t> n;
    if (type == "u8") n = v->as_u8();
    else if (type == "u16") n = v->as_u16();
    else n = v->as_u32();
    // A width mismatch is an error, e.g. "parameter 0x7019 is not u8".
    if (!n) return Err(not_type(index, type));
    value = *n;
  } else if (type == "i8") {
    auto v = motor.get_parameter_i8(index, timeout);
    if (!v) return Err(v.error().text());
    value = static_cast<std::int64_t>(*v);
  } else {
    // Any type name not matched above, including unknown ones, is read as f32, and the reply then
    // says "f32".
    auto v = motor.get_parameter_f32(index, timeout);
    if (!v) return Err(v.error().text());
    value = static_cast<double>(*v);
    reply_type = "f32";
  }
  return Json{{"param_id", index}, {"type", reply_type}, {"value", std::move(value)}};
}

OpResult handle_robstride_write_param(rs::RobstrideMotor& motor, const Json& msg) {
  // The parameter defaults to 0x700A, and verify defaults to true.
  const std::uint16_t index = commands::as_u16(msg, "param_id", 0x700A);
  const std::uint64_t timeout_ms = unsigned_or(msg, "timeout_ms", 500);
  const bool verify = bool_or(msg, "verify", true);
  const std::string type = type_name(msg);
  const Json* raw = commands::member(msg, "value");
  if (raw == nullptr) return Err(std::string("missing value"));
  const std::string text = value_text(*raw);

  std::optional<rs::ParameterValue> value;
  if (type == "u32" || type == "u16" || type == "u8" || type == "i8") {
    auto n = commands::parse_u32_hex_or_dec(text);
    // Values wider than the type keep their low bits: 0x1FF as u8 is 0xFF, and 255 as i8 is -1.
    if (!n) return Err("invalid " + type + " value: " + n.error());
    if (type == "u32") value = rs::ParameterValue::U32(*n);
    else if (type == "u16") value = rs::ParameterValue::U16(static_cast<std::uint16_t>(*n));
    else if (type == "u8") value = rs::ParameterValue::U8(static_cast<std::uint8_t>(*n));
    else value = rs::ParameterValue::I8(static_cast<std::int8_t>(static_cast<std::uint8_t>(*n)));
  } else {
    // Every other type name, unknown ones included, is written as a float.
    auto f = parse_f32_text(text);
    if (!f) return Err("invalid f32 value: " + f.error());
    value = rs::ParameterValue::F32(*f);
  }
  if (auto r = motor.write_parameter(index, *value); !r) return Err(r.error().text());

  Json read_back(nullptr);
  if (verify) {
    // The read-back reuses the read handler with the same index, type and wait. If it fails, the
    // whole op fails even though the write was already sent.
    auto back = handle_robstride_read_param(motor, Json{{"param_id", index}, {"type", type}, {"timeout_ms", timeout_ms}});
    if (!back) return Err(back.error());
    read_back = std::move(*back);
  }
  // "value" echoes the request text, not the parsed number; "verify" stays null when no read-back
  // was asked for.
  return Json{{"param_id", index}, {"type", type}, {"value", text}, {"verify", std::move(read_back)}};
}

HandlerResult handle_register(const DispatchArgs& args) {
  static constexpr std::string_view kOps[] = {
      "clear_error",       "ensure_mode",        "robstride_ping",     "request_feedback",   "store_parameters",
      "get_register_u32",  "get_register_f32",   "set_zero_position",  "set_active_report",  "set_can_timeout_ms",
      "write_register_u32", "write_register_f32", "robstride_read_param", "robstride_write_param"};
  const std::string_view op = args.op;
  // Ops outside kOps return not_handled, so dispatch can carry on past this family.
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) return HandlerResult::not_handled();

  session::SessionCtx& s = args.session;
  if (auto r = s.ensure_connected(); !r) return HandlerResult::failure(r.error());
  // The motor is checked once here, which lets every op function dereference s.motor without
  // checking it again.
  if (!s.motor) return HandlerResult::failure("motor not connected");
  const Json& msg = args.request;

  // The last branch is robstride_write_param, because the kOps check leaves only that op at that
  // point.
  OpResult out = op == "clear_error"            ? clear_error(s)
                 : op == "ensure_mode"          ? ensure_mode(s, msg)
                 : op == "robstride_ping"       ? robstride_ping(s, msg)
                 : op == "request_feedback"     ? request_feedback(s)
                 : op == "store_parameters"     ? store_parameters(s)
                 : op == "set_zero_position"    ? set_zero_position(s)
                 : op == "set_active_report"    ? set_active_report(s, msg)
                 : op == "set_can_timeout_ms"   ? set_can_timeout_ms(s, msg)
                 : op == "get_register_u32"     ? get_register(s, msg, false)
                 : op == "get_register_f32"     ? get_register(s, msg, true)
                 : op == "write_register_u32"   ? write_register(s, msg, false)
                 : op == "write_register_f32"   ? write_register(s, msg, true)
                 : op == "robstride_read_param" ? robstride_param(s, msg, false)
                                                : robstride_param(s, msg, true);
  if (!out) return HandlerResult::failure(std::move(out.error()));
  return HandlerResult::success(std::move(*out));
}

}  // namespace tessiva::router::handlers
