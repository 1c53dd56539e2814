// The RobStride parameter read and write ops, reachable on their own for the register family and
// the tests: each takes the bound motor and the request, and returns the reply's data or error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tessiva/json_text.hpp"
#include "motor_vendors/robstride/robstride_motor.hpp"

namespace tessiva::router::handlers {

OpResult handle_robstride_read_param(motor_vendor_robstride::RobstrideMotor& motor, const Json& msg);
OpResult handle_robstride_write_param(motor_vendor_robstride::RobstrideMotor& motor, const Json& msg);

// A decimal floating-point text as a 32-bit float: optional sign, digits with an optional point
// and exponent, or "inf", "infinity", "nan" in any case; nothing else, no blanks. Out-of-range
// values become infinity or zero. Errors: "cannot parse float from empty string",
// "invalid float literal".
std::expected<float, std::string> parse_f32_text(std::string_view text);

// The text a written "value" is parsed from: strings as they are, numbers as their JSON text,
// booleans as "1"/"0", anything else empty.
std::string value_text(const Json& value);

}  // namespace tessiva::router::handlers
