// Text helpers whose rules are Unicode's, not ASCII's: op names and vendor names are lower-cased
// with the full case mapping (so "İ" becomes "i̇" and a final "Σ" becomes "ς").
#pragma once

#include <string>
#include <string_view>

#include "motor_core/text.hpp"

namespace tessiva {

// Full Unicode lower-casing (language-neutral). Ill-formed UTF-8 is passed through unchanged.
std::string to_lower_unicode(std::string_view text);

using motor_core::to_lower_ascii;
using motor_core::trim_unicode;

bool is_valid_utf8(std::string_view text);

}  // namespace tessiva
