// The environment variables read into settings.
#include "tessiva/env.hpp"

#include <cstdint>
#include <cstdlib>

#include "motor_core/text.hpp"

namespace tessiva {

std::size_t max_connections_from(const std::optional<std::string>& value) {
  const auto n = value ? motor_core::parse_unsigned_decimal(*value) : std::nullopt;
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultMaxConnections;
  return static_cast<std::size_t>(*n);
}

std::size_t max_connections() { return max_connections_from(env_text(kMaxConnectionsEnv)); }

std::chrono::milliseconds idle_timeout_of(const char* value) {
  const auto ms = value ? motor_core::parse_unsigned_decimal(value) : std::nullopt;
  // Out of range is no idle time at all: a digit too many must not leave a silent client's
  // continuous command going for a day.
  if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(kMaxIdleTimeout.count())) return kDefaultIdleTimeout;
  return std::chrono::milliseconds(*ms);
}

std::chrono::milliseconds idle_timeout() { return idle_timeout_of(std::getenv(std::string(kIdleTimeoutEnv).c_str())); }

}  // namespace tessiva
