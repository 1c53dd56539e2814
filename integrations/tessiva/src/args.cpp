// The command line: usage text, options and the per-vendor defaults of a retargeted command line.
#include "tessiva/args.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva {

// Printed as it stands by -h or --help.
const std::string_view kUsageText = R"(tessiva
Usage:
tessiva --bind 127.0.0.1:9002

Router mode (recommended):
Start with only --bind. The web UI/WS messages choose vendor, model, IDs, channel, and scan/control target dynamically.
This is the safest default for mixed buses and current quillomarin-studio usage.

Examples:
tessiva --bind 127.0.0.1:9002

tessiva \
--bind 127.0.0.1:9002 --vendor robstride --transport socketcan \
--channel can0 --model rs-00 --motor-id 0x01 --feedback-id 0xFD --dt-ms 20

tessiva \
--bind 127.0.0.1:9002 --vendor damiao --transport dm-serial \
--serial-port /dev/ttyACM0 --serial-baud 921600 --dt-ms 20

Optional defaults (only used when WS message omits target fields):
--vendor damiao|robstride|hexfellow|myactuator|hightorque
--transport auto|socketcan|socketcanfd|dm-serial
--channel can0                SocketCAN/CAN-FD interface, for example can0/can1
--serial-port /dev/ttyACM0    used only by --transport dm-serial
--serial-baud 921600          used only by --transport dm-serial
--model auto                  default model hint when WS message omits model
--motor-id 0x01               default command/device ID when WS message omits motor_id
--feedback-id 0x11            default feedback/host ID; RobStride defaults to 0xFD if omitted
--dt-ms 20                    backend control/update period in milliseconds

Transport notes:
socketcan:   classic Linux SocketCAN, usually can0/can1 after adapter setup
socketcanfd: CAN-FD path, required for Hexfellow
dm-serial:   Damiao serial bridge only; does not support RobStride/MyActuator/Hexfellow

Platform hints:
Linux SocketCAN: use --channel can0 after bringing the CAN interface UP.
Windows PCAN/socketcan-style channel: use forms such as --channel can0@1000000 when supported by the runtime.
dm-serial ports: Linux /dev/ttyACM0 or /dev/ttyUSB0, macOS /dev/tty.usbmodem*, Windows COM3.

Security:
Non-loopback bind requires env QUILLOMARIN_WS_TOKEN
Client headers: x-quillomarin-token or Authorization: Bearer <token>

After startup:
When you see "tessiva listening on ws://127.0.0.1:9002", connect the UI to ws://127.0.0.1:9002.

)";

// The command-line defaults as one Target, in the field order Target's aggregate initialiser
// expects.
Target ServerConfig::target() const {
  return Target{vendor, transport, channel, serial_port, serial_baud, model, motor_id, feedback_id};
}

namespace {

// Returns an error text, or empty when the value was stored.
std::string apply_option(ServerConfig& cfg, std::string_view name, const std::string& value, bool& known) {
  // known starts true and only the final else clears it, so the caller can tell an unknown option
  // (known false) from a known one whose value failed (a non-empty text).
  known = true;
  if (name == "--bind") {
    cfg.bind = value;
  } else if (name == "--vendor") {
    auto v = vendor_from_str(value);
    if (!v) return v.error();
    cfg.vendor = *v;
  } else if (name == "--transport") {
    auto t = transport_from_str(value);
    if (!t) return t.error();
    cfg.transport = *t;
  } else if (name == "--channel") {
    cfg.channel = value;
  } else if (name == "--serial-port") {
    cfg.serial_port = value;
  } else if (name == "--serial-baud") {
    // Bounded by UINT32_MAX, so the narrowing cast below cannot drop bits.
    auto b = protocol::parse_unsigned(value, 10, UINT32_MAX);
    if (!b) return "invalid --serial-baud: " + b.error();
    cfg.serial_baud = static_cast<std::uint32_t>(*b);
  } else if (name == "--model") {
    cfg.model = value;
  } else if (name == "--motor-id") {
    // Goes through the hex-or-decimal reader, so "0x01" and "1" are both accepted.
    auto id = protocol::parse_hex_or_dec(value);
    if (!id) return id.error();
    cfg.motor_id = *id;
  } else if (name == "--feedback-id") {
    auto id = protocol::parse_hex_or_dec(value);
    if (!id) return id.error();
    cfg.feedback_id = *id;
  } else if (name == "--dt-ms") {
    // Bounded by UINT64_MAX only. Zero is the one value refused after parsing.
    auto ms = protocol::parse_unsigned(value, 10, UINT64_MAX);
    if (!ms) return "invalid --dt-ms: " + ms.error();
    // The tick timer cannot run with a zero period; refuse it here rather than spin.
    if (*ms == 0) return "invalid --dt-ms: the tick period must be at least 1 millisecond";
    cfg.dt_ms = *ms;
  } else {
    known = false;
  }
  return {};
}

}  // namespace

// Reads name/value pairs and stops at the first problem. A value that looks like an option is
// still taken as a value, so "--channel -h" sets the channel to "-h". Help and version are checked
// before the missing-value test, so a lone trailing "-h" still prints help. A repeated option
// keeps its last value.
ParsedArgs parse_args(std::span<const std::string> args) {
  ServerConfig cfg;
  // Options and values alternate strictly, so "-h" is help only where an option name is due.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name == "-h" || name == "--help") return ExitWith{kUsageText};
    if (name == "-V" || name == "--version") return ExitWith{kVersionLine};
    if (i + 1 >= args.size()) return ArgError{"missing value for " + name};
    bool known = false;
    // The value is always args[i + 1]; the loop's step of 2 skips past it.
    std::string err = apply_option(cfg, name, args[i + 1], known);
    if (!known) return ArgError{"unknown arg: " + name};
    if (!err.empty()) return ArgError{std::move(err)};
  }
  // Another vendor on the command line replaces the default vendor's defaults it would otherwise
  // inherit.
  vendors::carry_over_defaults(cfg.vendor, cfg.model, cfg.feedback_id);
  return cfg;
}

}  // namespace tessiva
