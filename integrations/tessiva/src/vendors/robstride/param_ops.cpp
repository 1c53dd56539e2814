// The RobStride ping and parameter ops: typed reads, and writes parsed from text with an
// optional read-back.
#include "tessiva/vendors/robstride/param_ops.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"
#include "motor_vendors/robstride/robstride_motor.hpp"
#include "motor_core/text.hpp"

namespace tessiva::vendors::robstride {

namespace {

namespace rs = motor_vendor_robstride;

// "type", or "param_type" only when "type" is absent; lower-cased; "f32" by default.
std::string type_name(const Json& msg) {
  const Json* t = protocol::member(msg, "type");
  if (t == nullptr) t = protocol::member(msg, "param_type");
  if (t == nullptr || !t->is_string()) return "f32";
  return protocol::to_lower_unicode(t->get_ref<const std::string&>());
}

std::string not_type(std::uint16_t index, std::string_view type) {
  return "parameter 0x" + motor_core::hex_upper(index, 4) + " is not " + std::string(type);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One parameter read as `type` (lower-cased; anything but an integer type reads as f32).
OpResult read_param(rs::RobstrideMotor& motor, std::uint16_t index, const std::string& type,
                    std::chrono::milliseconds timeout) {
  Json value;
  std::string reply_type = type;
  if (type == "u8" || type == "u16" || type == "u32") {
    auto v = motor.get_parameter(index, timeout);
    if (!v) return Failure(v.error().text());
    std::optional<std::uint32_t> n;
    if (type == "u8") n = v->as_u8();
    else if (type == "u16") n = v->as_u16();
    else n = v->as_u32();
    if (!n) return Failure(not_type(index, type));
    value = *n;
  } else if (type == "i8") {
    auto v = motor.get_parameter_i8(index, timeout);
    if (!v) return Failure(v.error().text());
    value = static_cast<std::int64_t>(*v);
  } else {
    auto v = motor.get_parameter_f32(index, timeout);
    if (!v) return Failure(v.error().text());
    value = static_cast<double>(*v);
    reply_type = "f32";
  }
  return Json{{"param_id", index}, {"type", reply_type}, {"value", std::move(value)}};
}

OpResult read_param(rs::RobstrideMotor& motor, const Json& msg) {
  return read_param(motor, protocol::as_u16(msg, "param_id", 0x7019), type_name(msg), protocol::timeout_ms_or(msg, 500));
}

std::string invalid_value(std::string_view type, std::string_view why) {
  return "invalid " + std::string(type) + " value: " + std::string(why);
}

std::string out_of_range(std::string_view type, const std::string& value, std::string_view range) {
  return invalid_value(type, value + " is out of range " + std::string(range));
}

std::string range_to(std::uint32_t max) { return "0..=" + std::to_string(max); }
constexpr std::string_view kI8Range = "-128..=127";
constexpr std::string_view kF32Range = "-3.4028235e38..=3.4028235e38";

std::uint32_t unsigned_max(std::string_view type) {
  return type == "u32" ? UINT32_MAX : type == "u16" ? 0xFFFF : 0xFF;
}

rs::ParameterValue unsigned_parameter(std::string_view type, std::uint32_t n) {
  if (type == "u32") return rs::ParameterValue::U32(n);
  if (type == "u16") return rs::ParameterValue::U16(static_cast<std::uint16_t>(n));
  return rs::ParameterValue::U8(static_cast<std::uint8_t>(n));
}

bool is_unsigned_type(std::string_view type) { return type == "u32" || type == "u16" || type == "u8"; }

// A motor parameter (a speed limit, a gain) is never set to a non-finite value.
Checked<rs::ParameterValue> finite_f32(float f, std::string_view text) {
  if (!std::isfinite(f)) return std::unexpected(out_of_range("f32", std::string(text), kF32Range));
  return rs::ParameterValue::F32(f);
}

// A value written as text: hex or decimal for the integer types (a minus sign for i8 only), a
// decimal float for f32.
Checked<rs::ParameterValue> value_from_text(std::string_view type, std::string_view text) {
  if (is_unsigned_type(type)) {
    const std::uint32_t max = unsigned_max(type);
    auto n = protocol::parse_u32_hex_or_dec(text);
    if (!n) return std::unexpected(invalid_value(type, n.error()));
    if (*n > max) return std::unexpected(out_of_range(type, std::to_string(*n), range_to(max)));
    return unsigned_parameter(type, *n);
  }
  if (type == "i8") {
    // A signed type takes a minus sign: -1 is written as -1, and "255" is refused.
    auto n = protocol::parse_signed_hex_or_dec(text);
    if (!n) return std::unexpected(invalid_value(type, n.error()));
    if (*n < -128 || *n > 127) return std::unexpected(out_of_range(type, std::to_string(*n), kI8Range));
    return rs::ParameterValue::I8(static_cast<std::int8_t>(*n));
  }
  auto f = parse_f32_text(text);
  if (!f) return std::unexpected(invalid_value("f32", f.error()));
  // "inf", "nan" and magnitudes beyond the float range read as non-finite values.
  return finite_f32(*f, text);
}

// The whole write request, read before the bus is opened.
Checked<RobstrideParamWrite> read_param_write(const Json& msg) {
  auto index = protocol::strict_id_or(msg, "param_id", 0x700A);
  if (!index) return std::unexpected(std::move(index.error()));
  RobstrideParamWrite w{.index = *index,
                        .type = type_name(msg),
                        .text = {},
                        .value = std::nullopt,
                        .timeout = protocol::timeout_ms_or(msg, 500),
                        .verify = protocol::bool_or(msg, "verify", true)};
  const Json* raw = protocol::member(msg, "value");
  if (raw == nullptr) return w;
  w.text = value_text(*raw);
  // One parse, from the value's text: a number is read as the text the JSON writer gives it, so
  // that 1.0000000596046448 is the float its digits name and 1e3 is no integer.
  auto value = value_from_text(w.type, w.text);
  if (!value) return std::unexpected(std::move(value.error()));
  w.value = *value;
  return w;
}

OpResult write_param(rs::RobstrideMotor& motor, const RobstrideParamWrite& w) {
  if (!w.value) return Failure(std::string("missing value"));
  if (auto r = motor.write_parameter(w.index, *w.value); !r) return Failure(r.error().text());

  Json read_back(nullptr);
  if (w.verify) {
    auto back = read_param(motor, w.index, w.type, w.timeout);
    if (!back) return Failure(back.error());
    read_back = std::move(*back);
  }
  return Json{{"param_id", w.index}, {"type", w.type}, {"value", w.text}, {"verify", std::move(read_back)}};
}

// The bound RobStride motor, or nullptr.
rs::RobstrideMotor* robstride_motor(session::SessionCtx& s) {
  auto* m = s.motor_as<std::shared_ptr<rs::RobstrideMotor>>();
  return m != nullptr ? m->get() : nullptr;
}

}  // namespace

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number()) return protocol::to_json_text(value);
  return "";
}

std::expected<float, std::string> parse_f32_text(std::string_view text) {
  if (text.empty()) return Failure(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return Failure(std::string("invalid float literal")); };
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (motor_core::iequals_ascii(body, "inf") || motor_core::iequals_ascii(body, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (motor_core::iequals_ascii(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent with at least one digit.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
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
  return std::strtof(copy.c_str(), nullptr);
}

OpResult handle_robstride_ping(const OpArgs& a) {
  rs::RobstrideMotor* m = robstride_motor(a.session);
  if (m == nullptr) return Failure(std::string("robstride_ping requires vendor=robstride"));
  auto reply = m->ping(protocol::timeout_ms_or(a.request, 200));
  if (!reply) return Failure(reply.error().text());
  return Json{{"device_id", reply->device_id}, {"responder_id", reply->responder_id}};
}

OpResult handle_robstride_read_param(const OpArgs& a) {
  rs::RobstrideMotor* m = robstride_motor(a.session);
  if (m == nullptr) return Failure(std::string("robstride_read_param requires vendor=robstride"));
  return read_param(*m, a.request);
}

OpResult handle_robstride_write_param(const OpArgs& a, const RobstrideParamWrite& write) {
  rs::RobstrideMotor* m = robstride_motor(a.session);
  if (m == nullptr) return Failure(std::string("robstride_write_param requires vendor=robstride"));
  return write_param(*m, write);
}

Checked<RobstrideParamWrite> check_robstride_write_param(const Json& request) { return read_param_write(request); }

}  // namespace tessiva::vendors::robstride
