// The environment's rule and the debug switch.
#include "tessiva/protocol/environment.hpp"

#include <cstdlib>

#include "tessiva/protocol/text.hpp"

namespace tessiva::protocol {

std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  // An unset variable and one whose value is not valid UTF-8 both read as absent.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Presence alone enables debug: any valid UTF-8 value counts, an empty one included.
bool debug_enabled() { return env_text(kDebugEnv).has_value(); }

}  // namespace tessiva::protocol
