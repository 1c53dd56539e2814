// Lenient request-member readers shared by the motion, auxiliary and register families. A member
// of the wrong JSON type counts as absent and takes its default; none of these ever fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva/commands/common.hpp"
#include "tessiva/json_text.hpp"

namespace tessiva::router::handlers {

// Round-to-nearest narrowing; a magnitude beyond the float range becomes infinity (a plain cast
// of such a double is undefined behaviour, and 1e300 is valid JSON).
inline float narrow_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // half an ulp above the largest float
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Any JSON number (unsigned, signed or floating), narrowed to single precision.
inline float number_as_f32(const Json& msg, std::string_view key, float fallback) {
  const Json* v = commands::member(msg, key);
  if (v == nullptr || !v->is_number()) return fallback;
  return narrow_f32(v->get<double>());
}

// A non-negative integer ("2.0" and "1e3" are not). Parsed requests carry these as unsigned
// numbers; requests built in code may hold them as signed ones.
inline std::optional<std::uint64_t> unsigned_member(const Json& msg, std::string_view key) {
  const Json* v = commands::member(msg, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

inline std::uint64_t unsigned_or(const Json& msg, std::string_view key, std::uint64_t fallback) {
  return unsigned_member(msg, key).value_or(fallback);
}

// A JSON boolean, else `fallback`.
inline bool bool_or(const Json& msg, std::string_view key, bool fallback) {
  const Json* v = commands::member(msg, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// A wait in milliseconds as a duration the drivers can add to a clock reading. A client may send
// any 64-bit count; beyond a day the deadline arithmetic of the drivers would overflow, and no
// reply is worth waiting that long for, so longer waits are cut to a day.
inline std::chrono::milliseconds wait_ms(std::uint64_t ms) {
  constexpr std::uint64_t kDay = 24ull * 60 * 60 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kDay)));
}

inline std::chrono::milliseconds timeout_ms_or(const Json& msg, std::uint64_t fallback) {
  return wait_ms(unsigned_or(msg, "timeout_ms", fallback));
}

}  // namespace tessiva::router::handlers
