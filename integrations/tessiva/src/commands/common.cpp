#include "tessiva/commands/common.hpp"

namespace tessiva::commands {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

template <class T>
std::expected<T, std::string> parse_hex_or_dec_as(std::string_view text, std::uint64_t max) {
  // Only the lower-case prefix counts: "0X1F" is read as decimal and fails on the "X".
  const bool hex = text.size() >= 2 && text.starts_with("0x");
  auto v = parse_unsigned(hex ? text.substr(2) : text, hex ? 16 : 10, max);
  if (!v) return std::unexpected("invalid integer " + std::string(text) + ": " + v.error());
  return static_cast<T>(*v);
}

}  // namespace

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
    if (value > (max - static_cast<std::uint64_t>(d)) / base) return std::unexpected(std::string(kTooLarge));
    value = value * base + static_cast<std::uint64_t>(d);
  }
  return value;
}

std::expected<std::uint16_t, std::string> parse_hex_or_dec(std::string_view text) {
  return parse_hex_or_dec_as<std::uint16_t>(text, UINT16_MAX);
}

std::expected<std::uint32_t, std::string> parse_u32_hex_or_dec(std::string_view text) {
  return parse_hex_or_dec_as<std::uint32_t>(text, UINT32_MAX);
}

const Json* member(const Json& msg, std::string_view key) {
  if (!msg.is_object()) return nullptr;
  const auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

std::uint16_t as_u16(const Json& msg, std::string_view key, std::uint16_t fallback) {
  const Json* v = member(msg, key);
  if (v == nullptr) return fallback;
  if (v->is_string()) return parse_hex_or_dec(v->get_ref<const std::string&>()).value_or(fallback);
  // Only a literal without sign, fraction or exponent is an unsigned number ("-0", "2.0" and
  // "1e3" are not).
  if (v->is_number_unsigned()) return static_cast<std::uint16_t>(v->get<std::uint64_t>() & 0xFFFF);
  return fallback;
}

std::expected<Vendor, std::string> parse_vendor_in_msg(const Json& msg, Vendor fallback) {
  const Json* v = member(msg, "vendor");
  if (v == nullptr || !v->is_string()) return fallback;
  return vendor_from_str(v->get_ref<const std::string&>());
}

std::expected<Transport, std::string> parse_transport_in_msg(const Json& msg, Transport fallback) {
  const Json* v = member(msg, "transport");
  if (v == nullptr || !v->is_string()) return fallback;
  return transport_from_str(v->get_ref<const std::string&>());
}

}  // namespace tessiva::commands
