// The text rules of the protocol (Unicode lower-casing of op and vendor names, Unicode trimming,
// the UTF-8 check of texts that leave in text frames), named in the server's namespace. The one
// implementation lives in motor_core/text.
#pragma once

#include "motor_core/text.hpp"

namespace tessiva::protocol {

using motor_core::is_valid_utf8;
using motor_core::to_lower_ascii;
using motor_core::to_lower_unicode;
using motor_core::trim_unicode;

}  // namespace tessiva::protocol
