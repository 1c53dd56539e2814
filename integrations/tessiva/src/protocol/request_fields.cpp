// The request-member readers: lenient type rules, hex-or-decimal IDs, name and mode parsers.
#include "tessiva/protocol/request_fields.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "tessiva/protocol/text.hpp"

namespace tessiva::protocol {
namespace {

// These are the reasons parse_unsigned returns; callers wrap them, e.g. "invalid integer 0x:
// cannot parse integer from empty string".
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// Letters give 10 to 35 in either case and anything else gives 99. One check, d >= base, therefore
// refuses both a letter too high for the base (such as 'a' in base 10) and a stray symbol.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The value, or the reason alone.
std::expected<std::uint64_t, std::string> hex_or_dec_value(std::string_view text, std::uint64_t max) {
  // Only the lower-case prefix counts: "0X1F" is read as decimal and fails on the "X".
  const bool hex = text.size() >= 2 && text.starts_with("0x");
  // Hex digits are held to max just like decimal ones; a bare "0x" leaves nothing to read and
  // fails as empty.
  return parse_unsigned(hex ? text.substr(2) : text, hex ? 16 : 10, max);
}

std::string invalid_integer(std::string_view text, std::string_view reason) {
  return "invalid integer " + std::string(text) + ": " + std::string(reason);
}

// The cast does not narrow, because each caller passes the maximum of T as max.
template <class T>
std::expected<T, std::string> parse_hex_or_dec_as(std::string_view text, std::uint64_t max) {
  auto v = hex_or_dec_value(text, max);
  if (!v) return std::unexpected(invalid_integer(text, v.error()));
  return static_cast<T>(*v);
}

std::expected<std::uint8_t, std::string> read_mode(const Json& msg, std::span<const ModeName> names,
                                                   const ModeTexts& texts) {
  // A string mode is matched lower-cased against the names, and an unsigned number must lie in
  // texts.min..texts.max. Any other type, including a negative number or a fraction, gets the
  // missing-mode message.
  const Json* v = member(msg, "mode");
  if (v != nullptr && v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    const std::string lower = to_lower_unicode(text);
    for (const auto& n : names)
      if (lower == n.name) return n.mode;
    // The error quotes the text as it was sent, not lower-cased.
    return std::unexpected(std::string(texts.bad_string) + text);
  }
  if (v != nullptr && v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n >= texts.min && n <= texts.max) return static_cast<std::uint8_t>(n);
    return std::unexpected(std::string(texts.bad_value) + std::to_string(n));
  }
  return std::unexpected(std::string("missing mode (string or numeric)"));
}

}  // namespace

// ---- members --------------------------------------------------------------------------------

const Json* member(const Json& msg, std::string_view key) {
  // A non-object message has no members, so every reader below falls back instead of failing on
  // it.
  if (!msg.is_object()) return nullptr;
  const auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& msg, std::string_view key) {
  const Json* v = member(msg, key);
  // A member of another type counts as absent, so text_or and other callers use their fallback.
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string text_or(const Json& msg, std::string_view key, std::string_view fallback) {
  const std::string* v = text_member(msg, key);
  return v != nullptr ? *v : std::string(fallback);
}

bool bool_or(const Json& msg, std::string_view key, bool fallback) {
  const Json* v = member(msg, key);
  // A non-boolean value such as 1 or "true" yields the fallback.
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// ---- numbers --------------------------------------------------------------------------------

std::optional<std::uint64_t> unsigned_literal(const Json& msg, std::string_view key) {
  const Json* v = member(msg, key);
  // Returns only a non-negative integer literal, which the library stores as unsigned; -5, 1.0 and
  // "5" all give nullopt.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed integer is accepted when it is zero or more.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t non_negative_or(const Json& msg, std::string_view key, std::uint64_t fallback) {
  const Json* v = member(msg, key);
  // Absent and unusable values alike give the fallback; nothing is refused.
  return v == nullptr ? fallback : non_negative_integer(*v).value_or(fallback);
}

// ---- strict members -------------------------------------------------------------------------

namespace {

// A member that counts as given: present and not null.
const Json* given(const Json& msg, std::string_view key) {
  const Json* v = member(msg, key);
  // null counts as absent, so "motor_id": null keeps the default.
  return v == nullptr || v->is_null() ? nullptr : v;
}

// E.g. "invalid motor_id: expected an integer".
std::string invalid(std::string_view key, std::string_view why) {
  return "invalid " + std::string(key) + ": " + std::string(why);
}

std::string out_of_range(std::string_view key, std::string_view value, std::string_view range) {
  return invalid(key, std::string(value) + " is out of range " + std::string(range));
}

// E.g. uint_range(255) gives "0..=255".
std::string uint_range(std::uint64_t max) { return "0..=" + std::to_string(max); }

// Round-to-nearest narrowing; a magnitude beyond the float range becomes infinity (a plain cast
// of such a double is undefined behaviour, and 1e300 is valid JSON).
float narrow_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // half an ulp above the largest float
  // Values between the largest float and kOverflow round down to it in the cast, so only values at
  // or beyond kOverflow turn infinite and are refused by strict_f32.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A strict reading with its default in place of an absent member.
template <class T>
std::expected<T, std::string> or_fallback(Strict<T> v, T fallback) {
  // An error passes through unchanged; an absent member gives the fallback.
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(fallback);
}

}  // namespace

Strict<float> strict_f32(const Json& msg, std::string_view key) {
  const Json* v = given(msg, key);
  if (v == nullptr) return std::nullopt;
  // A JSON number of any kind, integer included, is read as a double and narrowed; strings are
  // refused.
  if (!v->is_number()) return std::unexpected(invalid(key, "expected a number"));
  const double d = v->get<double>();
  const float f = narrow_f32(d);
  // Only a value outside the float range fails here, quoted through the JSON writer: 1e300 gives
  // "invalid x: 1e300 is out of range -3.4028235e38..=3.4028235e38".
  if (!std::isfinite(f)) {
    std::string text;
    append_json_number(text, d);
    return std::unexpected(out_of_range(key, text, "-3.4028235e38..=3.4028235e38"));
  }
  return f;
}

std::expected<float, std::string> strict_f32_or(const Json& msg, std::string_view key, float fallback) {
  return or_fallback(strict_f32(msg, key), fallback);
}

Strict<std::uint64_t> strict_uint(const Json& msg, std::string_view key, std::uint64_t max) {
  const Json* v = given(msg, key);
  if (v == nullptr) return std::nullopt;
  // A number written with a fraction or an exponent is no integer, whatever its value: an ID or a
  // register value is never meant approximately.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // E.g. with max 255, the value 300 gives "invalid key: 300 is out of range 0..=255".
    if (n > max) return std::unexpected(out_of_range(key, std::to_string(n), uint_range(max)));
    return n;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    // A negative value is refused with its own text, e.g. -1 gives "-1 is out of range 0..=255"
    // when max is 255.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(out_of_range(key, std::to_string(n), uint_range(max)));
    return static_cast<std::uint64_t>(n);  // "-0"
  }
  // Floats (5.0 included), strings, booleans and containers are all refused.
  return std::unexpected(invalid(key, "expected an integer"));
}

std::expected<std::uint64_t, std::string> strict_uint_or(const Json& msg, std::string_view key, std::uint64_t max,
                                                         std::uint64_t fallback) {
  return or_fallback(strict_uint(msg, key, max), fallback);
}

Strict<std::uint16_t> strict_id(const Json& msg, std::string_view key, std::uint16_t max) {
  const Json* v = given(msg, key);
  if (v == nullptr) return std::nullopt;
  // A string ID is read as hex or decimal up to 65535 and then held to max. For example, "0x200"
  // with max 511 is refused as "512 is out of range 0..=511".
  if (v->is_string()) {
    auto n = parse_hex_or_dec(v->get_ref<const std::string&>());
    if (!n) return std::unexpected(invalid(key, n.error()));
    if (*n > max) return std::unexpected(out_of_range(key, std::to_string(*n), uint_range(max)));
    return *n;
  }
  // A numeric ID goes through strict_uint with the same max, and max is 16-bit, so the cast keeps
  // the value.
  auto n = strict_uint(msg, key, max);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(**n);
}

std::expected<std::uint16_t, std::string> strict_id_or(const Json& msg, std::string_view key, std::uint16_t fallback,
                                                       std::uint16_t max) {
  return or_fallback(strict_id(msg, key, max), fallback);
}

// ---- waits ----------------------------------------------------------------------------------

std::chrono::milliseconds op_wait(std::uint64_t ms) {
  // The wait is clamped at kMaxOpWaitMs before being converted to a duration.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxOpWaitMs)));
}

std::chrono::milliseconds timeout_ms_or(const Json& msg, std::uint64_t fallback) {
  // A negative, fractional or non-numeric timeout_ms takes the fallback; the result is still
  // capped by op_wait.
  return op_wait(non_negative_or(msg, "timeout_ms", fallback));
}

std::uint64_t scan_wait_ms(const Json& msg, std::string_view key, std::uint64_t fallback) {
  // Clamped at kMaxScanWaitMs; an unusable member takes the fallback first.
  return std::min(non_negative_or(msg, key, fallback), kMaxScanWaitMs);
}

// ---- IDs ------------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view digits, unsigned base, std::uint64_t max) {
  if (digits.empty()) return std::unexpected(std::string(kEmpty));
  if (digits.front() == '+' || digits.front() == '-') {
    // A lone sign is an invalid digit, and unsigned numbers take no minus at all.
    if (digits.size() == 1 || digits.front() == '-') return std::unexpected(std::string(kInvalidDigit));
    digits.remove_prefix(1);
  }
  // Left to right, first failure wins: "70000x" overflows before its "x" is seen.
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) return std::unexpected(std::string(kInvalidDigit));
    // Overflow is checked before multiplying. With max 65535, "70000" stops at value 7000 and
    // digit 0, since 7000 > (65535 - 0) / 10 = 6553.
    if (value > (max - static_cast<std::uint64_t>(d)) / base) return std::unexpected(std::string(kTooLarge));
    value = value * base + static_cast<std::uint64_t>(d);
  }
  // A leading "+" is accepted, so "+12" gives 12.
  return value;
}

std::expected<std::uint16_t, std::string> parse_hex_or_dec(std::string_view text) {
  // Errors read "invalid integer <text>: <reason>", quoting the text as given.
  return parse_hex_or_dec_as<std::uint16_t>(text, UINT16_MAX);
}

std::expected<std::uint32_t, std::string> parse_u32_hex_or_dec(std::string_view text) {
  return parse_hex_or_dec_as<std::uint32_t>(text, UINT32_MAX);
}

std::expected<std::int64_t, std::string> parse_signed_hex_or_dec(std::string_view text) {
  // "-" then digits; anything else (a lone "-", "-+5", "--5") is left to the unsigned rule, which
  // refuses every minus sign as an invalid digit.
  const bool negative = text.size() >= 2 && text.front() == '-' && text[1] != '+' && text[1] != '-';
  // The magnitude is capped at UINT32_MAX before the sign is applied: "-0xFFFFFFFF" gives
  // -4294967295, and "-0x100000000" fails as too large.
  auto v = hex_or_dec_value(negative ? text.substr(1) : text, UINT32_MAX);
  if (!v) return std::unexpected(invalid_integer(text, v.error()));
  const auto n = static_cast<std::int64_t>(*v);
  return negative ? -n : n;
}

std::uint16_t as_u16(const Json& msg, std::string_view key, std::uint16_t fallback) {
  const Json* v = member(msg, key);
  if (v == nullptr) return fallback;
  // An unreadable string takes the fallback without an error.
  if (v->is_string()) return parse_hex_or_dec(v->get_ref<const std::string&>()).value_or(fallback);
  // A larger unsigned value keeps only its low 16 bits, so 70000 gives 4464; any other type takes
  // the fallback.
  if (v->is_number_unsigned()) return static_cast<std::uint16_t>(v->get<std::uint64_t>() & 0xFFFF);
  return fallback;
}

std::optional<std::uint16_t> value_as_u16(const Json& item, std::string_view key) {
  const Json* v = member(item, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  // Unlike hex_or_dec_value, this trims the text and also accepts "0X", so " 0X1f " gives 31. Any
  // failure, including a value over 0xFFFF, gives nullopt.
  std::string_view text = trim_unicode(v->get_ref<const std::string&>());
  unsigned base = 10;
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    text.remove_prefix(2);
    base = 16;
  }
  auto n = parse_unsigned(text, base, 0xFFFF);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// ---- names ----------------------------------------------------------------------------------

std::expected<Vendor, std::string> parse_vendor_in_msg(const Json& msg, Vendor fallback) {
  const std::string* v = text_member(msg, "vendor");
  // A non-string vendor counts as absent and yields the fallback; an unknown name comes back as
  // vendor_from_str's error.
  if (v == nullptr) return fallback;
  return vendor_from_str(*v);
}

std::expected<Transport, std::string> parse_transport_in_msg(const Json& msg, Transport fallback) {
  const std::string* v = text_member(msg, "transport");
  // A non-string transport counts as absent and yields the fallback; an unknown name comes back as
  // transport_from_str's error.
  if (v == nullptr) return fallback;
  return transport_from_str(*v);
}

std::expected<std::uint8_t, std::string> parse_mode(const Json& msg, std::span<const ModeName> names,
                                                    const ModeTexts& texts) {
  return read_mode(msg, names, texts);
}

}  // namespace tessiva::protocol
