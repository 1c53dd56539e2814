/*
 * Encodes MyActuator commands into 8-byte standard frames and decodes their replies, with no I/O.
 * Each encoder starts from encode_simple, which sets identifier 0x140 + motor id, DLC 8 and the
 * code in byte 0, then writes its codes little-endian into the later bytes. round_limited turns
 * floats into integer codes: it rounds halves away from zero, clamps to the field and maps NaN to
 * 0. Decoders use only byte 0 to decide which reply a frame is.
 */
#include "motor_vendors/myactuator/myactuator_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace motor_vendor_myactuator {

namespace {

// Rounds halves away from zero (std::round) and limits to [lo, hi]; not-a-number gives 0.
template <class Int, class Float>
Int round_limited(Float v, Int lo, Int hi) {
  // NaN must be caught first: both comparisons below are false for NaN, so it would otherwise
  // reach the cast.
  if (std::isnan(v)) return 0;
  const Float r = std::round(v);
  // Comparing in Float before the cast keeps out-of-range values and infinities away from it. For
  // int16_t, 40000.0 gives 32767 and -inf gives -32768.
  if (r <= static_cast<Float>(lo)) return lo;
  if (r >= static_cast<Float>(hi)) return hi;
  return static_cast<Int>(r);
}

// Low byte first, so 0x01F4 is written as F4 01.
void put_le16(CanFrame& f, std::size_t at, uint16_t v) {
  f.data[at] = static_cast<uint8_t>(v);
  f.data[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(CanFrame& f, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) f.data[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

int16_t get_i16(const CanFrame& f, std::size_t at) {
  // The bytes are assembled unsigned and then read as signed: FF 7F gives 32767 and 00 80 gives
  // -32768.
  return static_cast<int16_t>(static_cast<uint16_t>(f.data[at] | (f.data[at + 1] << 8)));
}

uint32_t get_u32(const CanFrame& f, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(f.data[at + i]) << (8 * i);
  return v;
}

}  // namespace

uint16_t default_reply_id(uint16_t motor_id) {
  // The sum is done in 32 bits, so motor ids above 0xFDBF give 0xFFFF instead of wrapping around.
  return static_cast<uint16_t>(std::min<uint32_t>(kReplyBaseId + motor_id, 0xFFFF));
}

uint16_t reply_id(uint16_t motor_id, uint16_t feedback_id) {
  return feedback_id != 0 ? feedback_id : default_reply_id(motor_id);
}

float degrees_from_radians(float radians, DegreeFactor factor) {
  constexpr float kLibraryDegPerRad = 57.295776f;
  return radians * (factor == DegreeFactor::Server ? motor_core::kDegPerRad : kLibraryDegPerRad);
}

int16_t current_code(float amperes) {
  // Single precision: 0.505 A gives 51 here, where a double computation would give 50.
  const float steps = amperes / 0.01f;
  return round_limited<int16_t>(steps, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
}

int32_t velocity_code(float degrees_per_second) {
  // The float is widened before the multiply, so the product is not rounded to float first: -12.5
  // becomes -1250.0 and then -1250.
  const double steps = static_cast<double>(degrees_per_second) * 100.0;
  return round_limited<int32_t>(steps, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

int32_t position_code(float degrees) {
  const double steps = static_cast<double>(degrees) * 100.0;
  return round_limited<int32_t>(steps, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

uint16_t speed_limit_code(float degrees_per_second) {
  // Rounds the float and clamps it to 0..65535: -5 gives 0, 499.5 gives 500 and 70000 gives 65535.
  return round_limited<uint16_t>(degrees_per_second, 0, std::numeric_limits<uint16_t>::max());
}

CanFrame encode_simple(uint16_t motor_id, uint8_t code) {
  CanFrame f;
  // The id is not range-checked here, so any motor id only adds to 0x140.
  f.arbitration_id = kCommandBaseId + motor_id;
  f.dlc = 8;
  f.data[0] = code;
  return f;
}

CanFrame encode_current_setpoint(uint16_t motor_id, float amperes) {
  CanFrame f = encode_simple(motor_id, kCmdCurrent);
  // The int16 code is cast to uint16 to get its two's-complement bytes, so -1 is written as FF FF.
  put_le16(f, 4, static_cast<uint16_t>(current_code(amperes)));
  return f;
}

CanFrame encode_velocity_setpoint(uint16_t motor_id, float degrees_per_second) {
  CanFrame f = encode_simple(motor_id, kCmdVelocity);
  // -1250 is written as 1E FB FF FF through the same cast.
  put_le32(f, 4, static_cast<uint32_t>(velocity_code(degrees_per_second)));
  return f;
}

CanFrame encode_position_absolute_setpoint(uint16_t motor_id, float degrees, float max_speed) {
  CanFrame f = encode_simple(motor_id, kCmdPositionAbsolute);
  // The speed limit fills bytes 2..3, and byte 1 stays as encode_simple left it.
  put_le16(f, 2, speed_limit_code(max_speed));
  put_le32(f, 4, static_cast<uint32_t>(position_code(degrees)));
  return f;
}

std::optional<MyActuatorFeedbackState> decode_status(const CanFrame& frame) {
  // Only byte 0 is checked here. accepts_frame is what filters identifiers before frames reach
  // this decoder.
  switch (frame.data[0]) {
    case kCmdReadStatus:
    case kCmdCurrent:
    case kCmdVelocity:
    case kCmdPositionAbsolute:
      break;
    default:
      return std::nullopt;
  }
  MyActuatorFeedbackState s;
  s.arbitration_id = frame.arbitration_id;
  s.current = static_cast<float>(get_i16(frame, 2)) * 0.01f;
  // Speed is whole degrees per second with no scale factor, unlike current and angle.
  s.speed = static_cast<float>(get_i16(frame, 4));
  s.angle = static_cast<float>(get_i16(frame, 6)) * 0.01f;
  s.command = frame.data[0];
  // The temperature is signed, so a byte of F6 reads as -10 °C.
  s.temperature = static_cast<int8_t>(frame.data[1]);
  return s;
}

std::optional<uint32_t> decode_version_date(const CanFrame& frame) {
  if (frame.data[0] != kCmdReadVersionDate) return std::nullopt;
  // Read little-endian from bytes 4..7, so 01 02 03 04 gives 0x04030201.
  return get_u32(frame, 4);
}

std::optional<uint8_t> decode_control_mode(const CanFrame& frame) {
  if (frame.data[0] != kCmdReadControlMode) return std::nullopt;
  // Bytes 1..6 of the mode reply are ignored.
  return frame.data[7];
}

}  // namespace motor_vendor_myactuator
