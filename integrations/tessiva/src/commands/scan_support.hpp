// Small readers and helpers shared by the scans and the ID tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva/json_text.hpp"
#include "tessiva/commands/common.hpp"

namespace tessiva::commands::scan_support {

// Longest wait a message may ask for. Anything larger would overflow the nanosecond clock the
// drivers wait on, so it is capped here instead of wrapping into a negative (instant) time-out.
inline constexpr std::uint64_t kMaxTimeoutMs = std::uint64_t{1} << 40;

// A non-negative JSON integer, whichever way the value was built (parsed text gives unsigned
// numbers, values built in code may be signed ones).
inline std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A time-out member counts only as a non-negative JSON integer; anything else gives `fallback`.
inline std::uint64_t timeout_ms_field(const Json& msg, std::string_view key, std::uint64_t fallback) {
  const Json* v = member(msg, key);
  const auto n = v == nullptr ? std::nullopt : non_negative_integer(*v);
  if (!n) return fallback;
  const auto ms = *n;
  return ms > kMaxTimeoutMs ? kMaxTimeoutMs : ms;
}

inline std::chrono::milliseconds millis(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// A flag counts only as a JSON boolean.
inline bool bool_field(const Json& msg, std::string_view key, bool fallback) {
  const Json* v = member(msg, key);
  if (v == nullptr || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

// A text member, or nothing when absent or not a string.
inline std::optional<std::string> string_field(const Json& msg, std::string_view key) {
  const Json* v = member(msg, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace tessiva::commands::scan_support
