// The Damiao CAN protocol as pure codecs: values to frames and frames to values, no I/O.
//
// Every frame uses an 11-bit standard identifier and carries 8 data bytes.
//
//   frame              identifier          data 0..7
//   MIT command        motor_id            packed codes (encode_mit_cmd)
//   position-velocity  0x100 + motor_id    pos f32 LE, vel f32 LE
//   velocity           0x200 + motor_id    vel f32 LE, 00 00 00 00
//   force-position     0x300 + motor_id    pos f32 LE, vel code u16 LE, current-ratio code u16 LE
//   enable / disable   motor_id            FF FF FF FF FF FF FF FC / FD
//   set zero / clear   motor_id            FF FF FF FF FF FF FF FE / FB
//   read register      0x7FF               id-lo id-hi 33 rid 00 00 00 00
//   write register     0x7FF               id-lo id-hi 55 rid value (4 bytes LE)
//   store parameters   0x7FF               id-lo id-hi AA 01 00 00 00 00
//   request feedback   0x7FF               id-lo id-hi CC 00 00 00 00 00
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "motor_core/bus.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"

namespace motor_vendor_damiao {

struct Range {
  float min;
  float max;
};

// The scaling ranges of one model: (-p_max, +p_max), (-v_max, +v_max), (-t_max, +t_max).
struct Ranges {
  Range p;
  Range v;
  Range t;
};

inline constexpr uint32_t kServiceId = 0x7FF;
inline constexpr uint8_t kSvcRead = 0x33;
inline constexpr uint8_t kSvcWrite = 0x55;
inline constexpr uint8_t kSvcStore = 0xAA;
inline constexpr uint8_t kSvcFeedback = 0xCC;

// MIT command: 16-bit position, then 12-bit velocity, kp, kd and torque, most significant bits first.
//   byte: 0        1       2        3                  4       5        6                 7
//         p[15:8]  p[7:0]  v[11:4]  v[3:0]|kp[11:8]    kp[7:0] kd[11:4] kd[3:0]|t[11:8]   t[7:0]
// Inputs are clamped (kp to 0..500, kd to 0..5, the others to their range), scaled in single
// precision and truncated; NaN gives code 0. On a 4310 (ranges 12.5, 30, 10) all zeros give
// 7F FF 7F F0 00 00 07 FF.
std::array<uint8_t, 8> encode_mit_cmd(const Ranges& r, float pos, float vel, float kp, float kd, float tau);

// Force-position codes: velocity limit clamped to 0..100 times 100, current ratio clamped to 0..1
// times 10000, truncated; NaN gives 0.
uint16_t force_pos_velocity_code(float vel_limit);
uint16_t force_pos_ratio_code(float ratio);

// Identifiers of the motion frames. The offsets are added in 32 bits: a motor id near 0xFFFF
// must give an identifier the transport refuses, never wrap onto another motor's MIT identifier.
uint32_t pos_vel_id(uint16_t motor_id);
uint32_t vel_id(uint16_t motor_id);
uint32_t force_pos_id(uint16_t motor_id);

// The feedback (master) ID a motor is taken to answer on when the caller names none. Two rules,
// each where it has always applied:
// - several motors read at once (damiao_state_many): the motor ID's low nibble with bit 4 set,
//   so motors 0x01..0x0F answer on 0x11..0x1F, and 0x21 is taken to answer on 0x11 as well;
// - the first master ID a scan listens on for a probed motor: the motor ID plus 0x10, held at
//   0xFFFF.
constexpr uint16_t state_many_feedback_id(uint16_t motor_id) {
  return static_cast<uint16_t>((motor_id & 0x0F) | 0x10);
}
constexpr uint16_t scan_hint_feedback_id(uint16_t motor_id) {
  return motor_id >= 0xFFF0 ? uint16_t{0xFFFF} : static_cast<uint16_t>(motor_id + 0x10);
}

motor_core::CanFrame encode_mit(uint16_t motor_id, const Ranges& r, float pos, float vel, float kp, float kd, float tau);
motor_core::CanFrame encode_pos_vel(uint16_t motor_id, float pos, float vel);
motor_core::CanFrame encode_vel(uint16_t motor_id, float vel);
motor_core::CanFrame encode_force_pos(uint16_t motor_id, float pos, float vel_limit, float ratio);
// FF FF FF FF FF FF FF <last> on the motor's own identifier.
motor_core::CanFrame encode_special(uint16_t motor_id, uint8_t last);
inline constexpr uint8_t kEnable = 0xFC;
inline constexpr uint8_t kDisable = 0xFD;
inline constexpr uint8_t kSetZero = 0xFE;
inline constexpr uint8_t kClearError = 0xFB;

motor_core::CanFrame encode_register_read(uint16_t motor_id, uint8_t rid);
motor_core::CanFrame encode_register_write(uint16_t motor_id, uint8_t rid, std::array<uint8_t, 4> value_le);
motor_core::CanFrame encode_store_parameters(uint16_t motor_id);
motor_core::CanFrame encode_status_request(uint16_t motor_id);

// One decoded state frame.
struct DamiaoFeedbackState {
  std::string status_name;
  uint32_t arbitration_id = 0;
  float pos = 0;
  float vel = 0;
  float torq = 0;
  float t_mos = 0;
  float t_rotor = 0;
  uint8_t can_id = 0;
  uint8_t status_code = 0;

  bool operator==(const DamiaoFeedbackState&) const = default;
};

// "DISABLED", "ENABLED", the fault names for 8..14, "UNKNOWN" for every other nibble.
std::string_view status_name(uint8_t status_code);

// State frame:
//   byte 0: status[7:4] | can_id[3:0]; bytes 1-2: position code (16 bits, big-endian);
//   bytes 3-4[7:4]: velocity code (12 bits); bytes 4[3:0]-5: torque code (12 bits);
//   byte 6: power-stage temperature; byte 7: rotor temperature.
// All 8 data bytes are used whatever dlc says.
DamiaoFeedbackState decode_status(const Ranges& r, const motor_core::CanFrame& frame);

// What a received frame is. A register reply and the echo of a write or store arrive on the
// feedback id like state frames; their byte 1 (the high byte of a motor id, at most 0x0F on an
// 11-bit bus) and byte 2 (the service code) tell them apart.
enum class FrameKind { RegisterReply, ServiceEcho, State };
FrameKind classify_frame(const motor_core::CanFrame& frame);

// A register value tagged with the type the register table gives its rid.
struct RegisterValue {
  RegisterType type = RegisterType::F32;
  float f32 = 0.0f;   // meaningful when type is F32
  uint32_t u32 = 0;   // meaningful when type is U32

  bool operator==(const RegisterValue&) const = default;
};

// A register reply (FrameKind::RegisterReply): byte 3 the register, bytes 4-7 its value,
// little-endian, read as the register table's type for it.
struct RegisterReply {
  uint8_t rid;
  RegisterValue value;
};
RegisterReply decode_register_reply(const motor_core::CanFrame& frame);

// Whether a frame's first byte carries the low nibble of `motor_id`, as state frames do.
bool carries_motor_nibble(const motor_core::CanFrame& frame, uint16_t motor_id);

// Little-endian value helpers shared by the register codecs.
std::array<uint8_t, 4> f32_le(float v);
std::array<uint8_t, 4> u32_le(uint32_t v);
float f32_from_le(const uint8_t* p);
uint32_t u32_from_le(const uint8_t* p);

}  // namespace motor_vendor_damiao
