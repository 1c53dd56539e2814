// MyActuator request-reply protocol: pure encoders and decoders, no I/O.
//
// Every command is one 8-byte frame on standard identifier 0x140 + motor id whose byte 0 is the
// command code; bytes not used by a command are zero. The motor answers (by default on
// 0x240 + motor id) with a frame whose byte 0 repeats the code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "motor_core/bus.hpp"
#include "motor_core/units.hpp"

namespace motor_vendor_myactuator {

using motor_core::CanFrame;

inline constexpr uint32_t kCommandBaseId = 0x140;
inline constexpr uint32_t kReplyBaseId = 0x240;

// The IDs a MyActuator motor can be given.
inline constexpr uint16_t kMinMotorId = 1;
inline constexpr uint16_t kMaxMotorId = 32;

// The identifier a motor answers on unless it was given another: 0x240 + motor id, held at
// 0xFFFF for ids no motor has (1 -> 0x241, 32 -> 0x260).
uint16_t default_reply_id(uint16_t motor_id);
// `feedback_id`, or default_reply_id when it is 0.
uint16_t reply_id(uint16_t motor_id, uint16_t feedback_id);

// Command codes (byte 0 of requests and of their replies).
inline constexpr uint8_t kCmdReleaseBrake = 0x77;  // the motor's "enable"
inline constexpr uint8_t kCmdShutdown = 0x80;      // the motor's "disable"
inline constexpr uint8_t kCmdStop = 0x81;
inline constexpr uint8_t kCmdReadStatus = 0x9C;
inline constexpr uint8_t kCmdReadControlMode = 0x70;
inline constexpr uint8_t kCmdReadVersionDate = 0xB2;
inline constexpr uint8_t kCmdReadMultiTurnAngle = 0x92;
inline constexpr uint8_t kCmdSetZeroHere = 0x64;
inline constexpr uint8_t kCmdCurrent = 0xA1;
inline constexpr uint8_t kCmdVelocity = 0xA2;
inline constexpr uint8_t kCmdPositionAbsolute = 0xA4;

// Last status reply of a motor. Status replies are answers to 0x9C and to the three set-point
// commands, which report the same fields.
struct MyActuatorFeedbackState {
  uint32_t arbitration_id = 0;  // identifier the reply came on
  float current = 0;            // amperes
  float speed = 0;              // degrees per second
  float angle = 0;              // degrees
  uint8_t command = 0;          // the command code the reply answers
  int8_t temperature = 0;       // degrees Celsius

  // Angle and speed in radians, times pi/180 in single precision.
  float angle_rad() const { return angle * motor_core::kRadPerDeg; }
  float speed_rad_s() const { return speed * motor_core::kRadPerDeg; }

  bool operator==(const MyActuatorFeedbackState&) const = default;
};

// Radians to degrees, as each front end has always converted them: the server multiplies by
// 57.29578 (motor_core::kDegPerRad), the C library by 57.295776 (180/pi rounded to float, one float
// step below). The codes differ for some inputs (13.27 rad/s: velocity code 76032 from the
// server, 76031 from the library), so each front end names its factor and neither's bytes change.
enum class DegreeFactor : uint8_t { Server, Library };
float degrees_from_radians(float radians, DegreeFactor factor);

// Set-point codes. Each is limited to its field; a value that is not a number gives 0.
// Current in 0.01 A steps, computed in single precision: 1.234 A -> 123, 0.125 A -> 13.
int16_t current_code(float amperes);
// Velocity in 0.01 dps steps, computed in double precision: -12.5 dps -> -1250.
int32_t velocity_code(float degrees_per_second);
// Position in 0.01 degree steps, computed in double precision: 90 deg -> 9000.
int32_t position_code(float degrees);
// Speed limit of a position move in whole dps, 0..65535 (negative gives 0).
uint16_t speed_limit_code(float degrees_per_second);

// A command without arguments: code, then seven zero bytes.
CanFrame encode_simple(uint16_t motor_id, uint8_t code);

// Current set-point:
//   byte: 0    1  2  3  4..5                            6  7
//         A1   00 00 00 code, signed 16-bit little-endian  00 00
//   1.234 A -> A1 00 00 00 7B 00 00 00
CanFrame encode_current_setpoint(uint16_t motor_id, float amperes);

// Velocity set-point:
//   byte: 0    1  2  3  4..7
//         A2   00 00 00 code, signed 32-bit little-endian   -12.5 dps -> A2 00 00 00 1E FB FF FF
CanFrame encode_velocity_setpoint(uint16_t motor_id, float degrees_per_second);

// Absolute position set-point with a speed limit:
//   byte: 0    1   2..3                      4..7
//         A4   00  limit, u16 little-endian  position code, signed 32-bit little-endian
//   90 deg at 500 dps -> A4 00 F4 01 28 23 00 00
CanFrame encode_position_absolute_setpoint(uint16_t motor_id, float degrees, float max_speed);

// Status reply (codes 9C, A1, A2, A4):
//   byte: 0     1             2..3                 4..5             6..7
//         code  temp i8 (°C)  current i16 x0.01 A  speed i16 (dps)  angle i16 x0.01 deg
//   (16-bit fields little-endian)
//   9C 19 64 00 2C 01 10 27 -> 25 °C, 1.0 A, 300 dps, 100 deg
// Empty for any other code.
std::optional<MyActuatorFeedbackState> decode_status(const CanFrame& frame);
// Version-date reply (B2): bytes 4-7, unsigned 32-bit little-endian.
std::optional<uint32_t> decode_version_date(const CanFrame& frame);
// Control-mode reply (70): byte 7.
std::optional<uint8_t> decode_control_mode(const CanFrame& frame);

}  // namespace motor_vendor_myactuator
