// The Damiao register table: every register id the driver may read or write over the 0x7FF
// service frames, with its type and whether the motor accepts writes to it.
#pragma once

#include <cstdint>
#include <string_view>

namespace motor_vendor_damiao {

// Both types travel as 4 little-endian bytes; the table decides how they are read.
enum class RegisterType { F32, U32 };

struct RegisterInfo {
  std::string_view name;
  std::string_view description;
  std::string_view range;  // interval notation, "/" when undocumented, empty for diagnostics
  uint8_t rid;
  bool writable;
  RegisterType value_type;
};

// The row of `rid`, or nullptr for rids above 81 and for gaps in the table.
const RegisterInfo* register_info(uint8_t rid);

inline constexpr uint8_t kRidMstId = 7;     // id the motor answers on (feedback id)
inline constexpr uint8_t kRidEscId = 8;     // id the motor listens on (motor id)
inline constexpr uint8_t kRidTimeout = 9;
inline constexpr uint8_t kRidCtrlMode = 10;  // 1 MIT, 2 position-velocity, 3 velocity, 4 force-position
inline constexpr uint8_t kRidPmax = 21;
inline constexpr uint8_t kRidVmax = 22;
inline constexpr uint8_t kRidTmax = 23;

// The values CTRL_MODE takes.
inline constexpr uint8_t kCtrlModeMit = 1;
inline constexpr uint8_t kCtrlModePosVel = 2;
inline constexpr uint8_t kCtrlModeVel = 3;
inline constexpr uint8_t kCtrlModeForcePos = 4;

// TIMEOUT (register 9) counts in 50 µs steps: the value that makes the motor stop on its own
// after `timeout_ms` without a command. Past its 32 bits it holds the longest time-out it can.
constexpr uint32_t can_timeout_register_value(uint32_t timeout_ms) {
  const uint64_t steps = uint64_t{timeout_ms} * 20;
  return steps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(steps);
}

}  // namespace motor_vendor_damiao
