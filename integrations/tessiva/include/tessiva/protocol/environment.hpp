// The rule every environment variable the server reads is taken by, and the one variable read
// below the program's own files: QUILLOMARIN_WS_DEBUG, which a vendor's scan reads as well as the
// connections. The program's other variables are in env.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessiva::protocol {

inline constexpr std::string_view kDebugEnv = "QUILLOMARIN_WS_DEBUG";

// The variable's value when it exists and is valid UTF-8 (the empty text included).
std::optional<std::string> env_text(std::string_view name);

// Debug output is on while QUILLOMARIN_WS_DEBUG is set to any text; read anew at every use.
bool debug_enabled();

}  // namespace tessiva::protocol
