// The RobStride ops of the register family: "robstride_ping", "robstride_read_param" and
// "robstride_write_param", with the readers of a written value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/protocol/json_text.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace tessiva::vendors::robstride {

// What a write puts into the motor: the parameter and its typed value, and how it is read back.
// A value that does not fit its type is refused rather than cut to its low bits.
struct RobstrideParamWrite {
  std::uint16_t index;
  std::string type;
  std::string text;  // the value's text (a number as the server writes it): parsed, and echoed
  std::optional<motor_vendor_robstride::ParameterValue> value;  // none: "value" is missing
  std::chrono::milliseconds timeout;  // of the read-back
  bool verify;                        // read the parameter back after the write
};

OpResult handle_robstride_ping(const OpArgs& args);
OpResult handle_robstride_read_param(const OpArgs& args);
OpResult handle_robstride_write_param(const OpArgs& args, const RobstrideParamWrite& write);

// "param_id", the typed "value", "timeout_ms" and "verify" of a write, read once and checked before
// the bus is opened (a missing value is left to the op: "missing value"). The value is parsed once,
// from its text (value_text), by its type's rules.
Checked<RobstrideParamWrite> check_robstride_write_param(const Json& request);

// A decimal floating-point text as a 32-bit float: optional sign, digits with an optional point
// and exponent, or "inf", "infinity", "nan" in any case; nothing else, no blanks. Out-of-range
// values become infinity or zero. Errors: "cannot parse float from empty string",
// "invalid float literal".
std::expected<float, std::string> parse_f32_text(std::string_view text);

// The text of a written "value", echoed in the reply and named in refusals: strings as they are,
// numbers as their JSON text, booleans as "1"/"0", anything else empty (and parsed as such).
std::string value_text(const Json& value);

}  // namespace tessiva::vendors::robstride
