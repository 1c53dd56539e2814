// Small text helpers shared by the drivers' messages and the names callers pass in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace motor_core {

// Durations in messages: "1s"/"1.5s" from one second up, else "ms", else "µs", else "ns"
// ("0ns" for zero); fractional digits without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// An operating-system error as every message of the system shows it: its text, then its number
// ("No such device (os error 19)").
std::string os_error_text(int errnum);

// The value of a numeric environment variable: unsigned decimal with an optional leading '+' and
// nothing else (no blanks, no unit); nothing for any other text or a number beyond 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// Upper-case hexadecimal without prefix or leading zeros (0x800 -> "800").
std::string hex_upper(uint64_t v);
// Upper-case hexadecimal padded with zeros to `width` digits.
std::string hex_upper(uint64_t v, int width);

// Strips Unicode white space (the White_Space property, so also no-break and ideographic spaces)
// from both ends of UTF-8 text; stops at the first ill-formed sequence.
std::string_view trim_unicode(std::string_view text);

// Lower-cases A-Z only.
std::string to_lower_ascii(std::string_view text);

// Equal after lower-casing A-Z on both sides (header names, origins, keywords).
bool iequals_ascii(std::string_view a, std::string_view b);

// Full Unicode lower-casing, language-neutral (so "İ" becomes "i̇" and a final "Σ" becomes "ς").
// Ill-formed UTF-8 is passed through unchanged.
std::string to_lower_unicode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace motor_core
