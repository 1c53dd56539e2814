// The command line of the server program. It sets only the defaults every connection starts from;
// parsed once on the main thread, then copied into every connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tessiva/protocol/target.hpp"
#include "quillomarin/version.hpp"

namespace tessiva {

inline constexpr std::string_view kVersionLine = "tessiva " QUILLOMARIN_VERSION "\n";
extern const std::string_view kUsageText;

// Built once at start-up; each connection gets its own copy.
struct ServerConfig {
  std::string bind = "127.0.0.1:9002";
  Vendor vendor = protocol::kDefaultVendor;
  Transport transport = Transport::Auto;
  std::string channel = "can0";
  std::string serial_port = "/dev/ttyACM0";
  std::uint32_t serial_baud = 921600;
  std::string model = "auto";
  std::uint16_t motor_id = 1;
  std::uint16_t feedback_id = 0x11;
  std::uint64_t dt_ms = 20;

  // A connection's starting target: every field but the bind address and the tick length.
  Target target() const;
};

// Help and version end the program with status 0 after writing `output` to standard output.
struct ExitWith {
  std::string_view output;
};

struct ArgError {
  std::string text;
};

using ParsedArgs = std::variant<ServerConfig, ExitWith, ArgError>;

// `args` are the arguments after the program name.
ParsedArgs parse_args(std::span<const std::string> args);

}  // namespace tessiva
