// Every reader of request members, and the caps on the waits a request may ask for.
//
// Most members are read leniently: a member of the wrong JSON type counts as absent and takes the
// caller's default; only the parsers of names (vendor, transport, mode) report errors. Values that
// reach a motor (motion numbers, the IDs that choose which motor gets frames or what it is given,
// register and parameter values) are read strictly instead: a lenient fallback would command
// something the client never asked for. Pure functions of the request; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/target.hpp"

namespace tessiva::protocol {

// ---- caps on waits ------------------------------------------------------------------------

// Longest reply wait a single op may ask for (ping, register and parameter reads, mode checks,
// state reads, a vendor's status read). An op holds its connection for the whole wait: no reply on a
// CAN bus comes later than this, and a minute is already far more than any motor needs. It is
// also what all the waits of one op may take together (net/op_limits.hpp).
inline constexpr std::uint64_t kMaxOpWaitMs = 60'000;

// Longest probe wait a scan or an ID tool may ask for: the most that fits the nanosecond clock
// the drivers wait on, so a huge value is cut here instead of wrapping into an instant time-out.
// A scan has no total beyond its probes', but ends at its next probe once its client is gone.
inline constexpr std::uint64_t kMaxScanWaitMs = std::uint64_t{1} << 40;

// ---- members --------------------------------------------------------------------------------

// The member `key` of an object message, or nullptr.
const Json* member(const Json& msg, std::string_view key);

// A text member, or nullptr when absent or not a string.
const std::string* text_member(const Json& msg, std::string_view key);
std::string text_or(const Json& msg, std::string_view key, std::string_view fallback);

// A JSON boolean, else `fallback`.
bool bool_or(const Json& msg, std::string_view key, bool fallback);

// ---- numbers --------------------------------------------------------------------------------

// Two rules for unsigned members, kept apart on purpose:
// - an unsigned literal is a number written as plain digits, which is how the reader stores a
//   non-negative integer ("-0", "2.0" and "1e3" are not);
// - a non-negative integer is any JSON integer >= 0: also "-0", and numbers that code built as
//   signed values.
std::optional<std::uint64_t> unsigned_literal(const Json& msg, std::string_view key);
std::optional<std::uint64_t> non_negative_integer(const Json& value);
std::uint64_t non_negative_or(const Json& msg, std::string_view key, std::uint64_t fallback);

// ---- strict members: values that reach a motor -----------------------------------------------
//
// A member that is absent or null gives nothing (the caller's default applies). A member that is
// present but cannot be read as its field's type, or lies outside its field's range, is refused
// with a text naming the member, and the op must then send nothing.

template <class T>
using Strict = std::expected<std::optional<T>, std::string>;

// Any JSON number whose single-precision value is finite.
// "invalid {key}: expected a number"
// "invalid {key}: {value} is out of range -3.4028235e38..=3.4028235e38"
Strict<float> strict_f32(const Json& msg, std::string_view key);
std::expected<float, std::string> strict_f32_or(const Json& msg, std::string_view key, float fallback);

// A JSON integer (written without fraction or exponent) in 0..=max.
// "invalid {key}: expected an integer", "invalid {key}: {n} is out of range 0..={max}"
Strict<std::uint64_t> strict_uint(const Json& msg, std::string_view key, std::uint64_t max);
std::expected<std::uint64_t, std::string> strict_uint_or(const Json& msg, std::string_view key, std::uint64_t max,
                                                         std::uint64_t fallback);

// An ID: an integer as strict_uint, or a text through parse_hex_or_dec, in 0..=max.
// A text that does not parse: "invalid {key}: " followed by parse_hex_or_dec's error.
Strict<std::uint16_t> strict_id(const Json& msg, std::string_view key, std::uint16_t max = 0xFFFF);
std::expected<std::uint16_t, std::string> strict_id_or(const Json& msg, std::string_view key, std::uint16_t fallback,
                                                       std::uint16_t max = 0xFFFF);

// ---- waits ----------------------------------------------------------------------------------

// A wait in milliseconds as a duration the drivers can add to a clock reading, cut to
// kMaxOpWaitMs.
std::chrono::milliseconds op_wait(std::uint64_t ms);

// "timeout_ms" as a non-negative integer, else `fallback`; cut to kMaxOpWaitMs.
std::chrono::milliseconds timeout_ms_or(const Json& msg, std::uint64_t fallback);

// A scan's or ID tool's time-out member as a non-negative integer, else `fallback`; cut to
// kMaxScanWaitMs. The number itself, because the tools echo it in their replies.
std::uint64_t scan_wait_ms(const Json& msg, std::string_view key, std::uint64_t fallback);

inline std::chrono::milliseconds millis(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// ---- IDs ------------------------------------------------------------------------------------

// Decimal, or hexadecimal after a lower-case "0x"; one optional "+"; no blanks.
// Error: "invalid integer {text}: {reason}" with the input unchanged.
std::expected<std::uint16_t, std::string> parse_hex_or_dec(std::string_view text);
std::expected<std::uint32_t, std::string> parse_u32_hex_or_dec(std::string_view text);
// parse_u32_hex_or_dec's rules after one optional leading "-" ("-5", "-0x10"); "-+5" and a lone
// "-" are invalid digits. Error: "invalid integer {text}: {reason}" with the whole input.
std::expected<std::int64_t, std::string> parse_signed_hex_or_dec(std::string_view text);

// The standard unsigned rule alone: "+"?digits, in the given base. Error: the reason only
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view digits, unsigned base, std::uint64_t max);

// Never fails: a string member goes through parse_hex_or_dec, an unsigned literal keeps its low
// 16 bits, anything else (or a failed parse) gives `fallback`.
std::uint16_t as_u16(const Json& msg, std::string_view key, std::uint16_t fallback);

// The reader of IDs in a list of items: an unsigned literal below 65536, or a text (trimmed)
// in decimal or after "0x"/"0X". Anything else, or a member that is absent, gives nothing.
std::optional<std::uint16_t> value_as_u16(const Json& item, std::string_view key);

// ---- names ----------------------------------------------------------------------------------

// A string member "vendor" / "transport" is parsed (its error returned); any other type, or no
// member, gives the default.
std::expected<Vendor, std::string> parse_vendor_in_msg(const Json& msg, Vendor fallback);
std::expected<Transport, std::string> parse_transport_in_msg(const Json& msg, Transport fallback);

// Control modes from "mode": a text is looked up (any case) in the vendor's names; an unsigned
// number must lie in min..max. Errors: the vendor's texts followed by the text or number as
// sent, "missing mode (string or numeric)" for anything else.
struct ModeName {
  std::string_view name;
  std::uint8_t mode;
};
struct ModeTexts {
  std::string_view bad_string;  // followed by the text as sent
  std::string_view bad_value;   // followed by the number
  std::uint8_t min;
  std::uint8_t max;
};
std::expected<std::uint8_t, std::string> parse_mode(const Json& msg, std::span<const ModeName> names,
                                                    const ModeTexts& texts);

}  // namespace tessiva::protocol
