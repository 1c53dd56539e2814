// The RobStride ops of the register family: "robstride_ping", "robstride_read_param" and
// "robstride_write_param", with the readers of a written value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tessiva/ops/dispatch.hpp"
#include "tessiva/protocol/json_text.hpp"

namespace tessiva::router::handlers {

OpResult handle_robstride_ping(const DispatchArgs& args);
OpResult handle_robstride_read_param(const DispatchArgs& args);
OpResult handle_robstride_write_param(const DispatchArgs& args);

// "param_id" and the typed "value" of a write, checked before the bus is opened (a missing value
// is left to the op: "missing value").
Done check_robstride_write_param(const Json& request);

// A decimal floating-point text as a 32-bit float: optional sign, digits with an optional point
// and exponent, or "inf", "infinity", "nan" in any case; nothing else, no blanks. Out-of-range
// values become infinity or zero. Errors: "cannot parse float from empty string",
// "invalid float literal".
std::expected<float, std::string> parse_f32_text(std::string_view text);

// The text a written "value" is parsed from: strings as they are, numbers as their JSON text,
// booleans as "1"/"0", anything else empty.
std::string value_text(const Json& value);

}  // namespace tessiva::router::handlers
