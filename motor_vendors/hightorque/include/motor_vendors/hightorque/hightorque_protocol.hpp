// HighTorque CAN protocol: pure encoders and decoders, no I/O.
//
// Every frame to a motor is a classic frame on the extended identifier 0x8000 | motor id. All
// multi-byte fields are signed 16-bit little-endian; 0x8000 (bytes 00 80, the most negative value)
// fills a field that a frame leaves unset. Bytes past the DLC are sent as zero.
//
//   frame             DLC  data
//   MIT                8   07 35 | velocity | torque | position     (kp and kd are not carried)
//   position-velocity  8   07 35 | velocity | 00 80  | position
//   velocity           8   07 07 | 00 80    | velocity | 00 80
//   velocity, zero end 8   07 07 | 00 80    | velocity | 00 00   (the server's, see encode_vel_zero_end)
//   status request     8   17 01 00 00 00 00 00 00
//   stop (disable)     3   01 00 00
//   store parameters   5   05 B3 02 00 00
//   set zero           7   40 01 04 64 20 63 0A
//
// Status reply: DLC >= 8, 27 01 | position | velocity | torque, on an identifier that names the
// motor (see source_id and wide_source_id).
//
// The server sends and reads HighTorque frames on a bare bus, without this driver's motor, and a
// few of its bytes and readings have always differed from the library's: its velocity frame ends
// 00 00, its reply wait takes 11 bits of source id, and it reports torque as code / 100. Each of
// those is offered here beside the library's form, under its own name, so that both front ends
// keep their bytes and values and neither writes a wire rule of its own.
//
// Units on the wire: position 0.0001 turn, velocity 0.00025 turn/s, torque 0.01.
// Example: MIT (pi, -2pi, tau 1.5) for motor 1 -> x00008001#07 35 60 F0 96 00 88 13
// (velocity -4000, torque 150, position 5000).
#pragma once

#include <chrono>
#include <cstdint>

#include "motor_core/bus.hpp"
#include "motor_core/units.hpp"

namespace motor_vendor_hightorque {

using motor_core::CanFrame;

inline constexpr uint32_t kCommandIdBase = 0x8000;

// How long a status request waits for its reply, by what the caller is doing: one that waits for
// the answer (the C library's request_feedback), and a state read that must not hold its caller
// (the server's state snapshot, which a tick may take).
inline constexpr std::chrono::milliseconds kStatusTimeout{500};
inline constexpr std::chrono::milliseconds kLiveStateTimeout{50};
// Turns to radians, in single precision like every conversion of this driver.
using motor_core::kTwoPi;

// The last status reply of a motor. The reply carries no temperature or status, so those stay 0.
struct HightorqueFeedbackState {
  uint32_t arbitration_id = 0;  // identifier the reply came on
  float position = 0;           // rad
  float velocity = 0;           // rad/s
  float torque = 0;             // code x 0.01
  float temperature = 0;
  float temperature2 = 0;
  uint8_t motor_id = 0;  // the reply's source id
  uint8_t status_code = 0;

  bool operator==(const HightorqueFeedbackState&) const = default;
};

// Command codes, computed in single precision (division by 2pi first), rounded half away from
// zero and limited to -32768..32767; a value that is not a number gives 0.
int16_t position_code(float radians);
int16_t velocity_code(float radians_per_second);
int16_t torque_code(float torque);

// Reply values: the code as a float times the unit, then times 2pi for angles.
float position_from_code(int16_t code);
float velocity_from_code(int16_t code);
float torque_from_code(int16_t code);
// The server's torque: the code divided by 100 in single precision. Not the same float as
// torque_from_code for about half of all codes (-32767 gives -327.670013 here, -327.669983 there).
float torque_from_code_by_division(int16_t code);

// 0x8000 | motor_id.
uint32_t command_id(uint16_t motor_id);

CanFrame encode_mit(uint16_t motor_id, float position, float velocity, float torque);
CanFrame encode_pos_vel(uint16_t motor_id, float position, float velocity);
CanFrame encode_vel(uint16_t motor_id, float velocity);
// The server's velocity frame: encode_vel's bytes, but 00 00 in bytes 6-7 where encode_vel puts the
// unset marker 00 80. Motors driven by the server have always been sent this one.
CanFrame encode_vel_zero_end(uint16_t motor_id, float velocity);
CanFrame encode_status_request(uint16_t motor_id);
CanFrame encode_stop(uint16_t motor_id);
CanFrame encode_store_parameters(uint16_t motor_id);
CanFrame encode_set_zero(uint16_t motor_id);

// The motor a received frame comes from. Motors answer either on their command identifier or on
// a standard identifier with the id in the high byte, so the identifier is shifted down only when
// it is standard and its low byte is zero; the id is then the low 7 bits.
//   0x8001 (ext) -> 1, 0x100 (std) -> 1, 0x001 (std) -> 1, 0x181 (std) -> 1
uint8_t source_id(const CanFrame& frame);

// The source id as the server's status wait reads it: 11 bits where source_id keeps 7 (an
// extended identifier, or a standard one whose low byte is set), else the high byte's 7 bits.
//   0x8001 (ext) -> 1, 0x100 (std) -> 1, 0x181 (std) -> 0x181, 0x8081 (ext) -> 0x081
uint16_t wide_source_id(const CanFrame& frame);

// A status reply (DLC >= 8, 27 01), from any motor. Does not look at is_rx.
bool is_status_reply(const CanFrame& frame);

// The motor IDs a status reply can name: the 7 bits that source_id keeps, less 0. A scan walks
// no other IDs.
inline constexpr uint16_t kMinMotorId = 1;
inline constexpr uint16_t kMaxMotorId = 127;

// A status reply whose source id is motor_id. A motor_id above kMaxMotorId never matches.
bool is_status_reply_from(const CanFrame& frame, uint16_t motor_id);

// The three codes of a status reply as received: bytes 2-3, 4-5 and 6-7, little-endian.
struct StatusCodes {
  int16_t position = 0;
  int16_t velocity = 0;
  int16_t torque = 0;

  bool operator==(const StatusCodes&) const = default;
};
StatusCodes status_codes(const CanFrame& frame);

// Decodes a frame that is_status_reply_from accepted.
HightorqueFeedbackState decode_status(const CanFrame& frame);

}  // namespace motor_vendor_hightorque
