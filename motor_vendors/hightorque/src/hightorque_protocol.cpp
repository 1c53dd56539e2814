/*
 * Converts motor positions, velocities and torques between floats in radians and the signed 16-bit
 * codes of the HighTorque CAN protocol, and builds or reads the frames that carry those codes.
 * Encoders turn each float into a saturated code and pack the codes little-endian behind a
 * two-byte opcode. The frame goes to command_id as an extended identifier. Decoders recognise a
 * status reply by its length and header, take the sender from the identifier and scale the three
 * codes back. status_codes and decode_status read bytes 2 to 7 unchecked, so they are meant for
 * frames that passed is_status_reply.
 */
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

#include <cmath>
#include <cstddef>
#include <initializer_list>

namespace motor_vendor_hightorque {

namespace {

// Marks a field the command leaves unset; read as int16 it is -32768.
constexpr uint16_t kUnset = 0x8000;
constexpr float kPositionUnit = 0.0001f;   // turn
constexpr float kVelocityUnit = 0.00025f;  // turn per second
constexpr float kTorqueUnit = 0.01f;

// The rounded float is compared before the cast, so out-of-range and infinite values never reach
// an undefined conversion: 40000.4 gives 32767, -inf gives -32768, NaN gives 0 and 2.5 rounds to
// 3.
int16_t round_limited(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);  // halves away from zero
  if (r <= -32768.0f) return -32768;
  if (r >= 32767.0f) return 32767;
  return static_cast<int16_t>(r);
}

// Writes the low byte first into data[at] and the high byte into data[at + 1]; callers use offsets
// 2, 4 and 6.
void put_i16(CanFrame& f, std::size_t at, uint16_t v) {
  f.data[at] = static_cast<uint8_t>(v & 0xFF);
  f.data[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Casting through uint16_t reads the pair as two's complement: bytes 60 F0 give 0xF060, that is
// -4000.
int16_t get_i16(const CanFrame& f, std::size_t at) {
  return static_cast<int16_t>(static_cast<uint16_t>(f.data[at] | (f.data[at + 1] << 8)));
}

// The DLC is the length of the list, and only that many bytes are written; every caller passes at
// most eight.
CanFrame frame_to(uint16_t motor_id, std::initializer_list<uint8_t> bytes) {
  CanFrame f;
  f.arbitration_id = command_id(motor_id);
  f.is_extended = true;
  f.dlc = static_cast<uint8_t>(bytes.size());
  std::size_t i = 0;
  for (uint8_t b : bytes) f.data[i++] = b;
  return f;
}

// Opcode 07 carries three 16-bit fields after a two-byte header.
CanFrame motion_frame(uint16_t motor_id, uint8_t sub, uint16_t a, uint16_t b, uint16_t c) {
  // The zeros after sub are placeholders that put_i16 overwrites, so every motion frame has a DLC
  // of 8.
  CanFrame f = frame_to(motor_id, {0x07, sub, 0, 0, 0, 0, 0, 0});
  put_i16(f, 2, a);
  put_i16(f, 4, b);
  put_i16(f, 6, c);
  return f;
}

}  // namespace

// A full turn is 10000 codes: π rad gives 5000 (bytes 88 13), and anything past about ±3.28 turns
// saturates.
int16_t position_code(float radians) { return round_limited(radians / kTwoPi * 10000.0f); }
// 2π rad/s is 1 turn/s, which gives 4000 codes (bytes A0 0F).
int16_t velocity_code(float radians_per_second) { return round_limited(radians_per_second / kTwoPi / kVelocityUnit); }
int16_t torque_code(float torque) { return round_limited(torque * 100.0f); }

float position_from_code(int16_t code) { return static_cast<float>(code) * kPositionUnit * kTwoPi; }
float velocity_from_code(int16_t code) { return static_cast<float>(code) * kVelocityUnit * kTwoPi; }
float torque_from_code(int16_t code) { return static_cast<float>(code) * kTorqueUnit; }
// 0.01f is not exact in binary, so for some codes this result can differ from torque_from_code in
// the last bit.
float torque_from_code_by_division(int16_t code) { return static_cast<float>(code) / 100.0f; }

uint32_t command_id(uint16_t motor_id) { return kCommandIdBase | motor_id; }

// The wire order is velocity, torque, position, unlike the status reply, which carries position,
// velocity, torque.
CanFrame encode_mit(uint16_t motor_id, float position, float velocity, float torque) {
  return motion_frame(motor_id, 0x35, static_cast<uint16_t>(velocity_code(velocity)),
                      static_cast<uint16_t>(torque_code(torque)), static_cast<uint16_t>(position_code(position)));
}

CanFrame encode_pos_vel(uint16_t motor_id, float position, float velocity) {
  return motion_frame(motor_id, 0x35, static_cast<uint16_t>(velocity_code(velocity)), kUnset,
                      static_cast<uint16_t>(position_code(position)));
}

CanFrame encode_vel(uint16_t motor_id, float velocity) {
  return motion_frame(motor_id, 0x07, kUnset, static_cast<uint16_t>(velocity_code(velocity)), kUnset);
}

// Differs from encode_vel only in writing 0 instead of the unset mark into the last field.
CanFrame encode_vel_zero_end(uint16_t motor_id, float velocity) {
  return motion_frame(motor_id, 0x07, kUnset, static_cast<uint16_t>(velocity_code(velocity)), 0);
}

CanFrame encode_status_request(uint16_t motor_id) { return frame_to(motor_id, {0x17, 0x01, 0, 0, 0, 0, 0, 0}); }
CanFrame encode_stop(uint16_t motor_id) { return frame_to(motor_id, {0x01, 0x00, 0x00}); }
CanFrame encode_store_parameters(uint16_t motor_id) { return frame_to(motor_id, {0x05, 0xB3, 0x02, 0x00, 0x00}); }
CanFrame encode_set_zero(uint16_t motor_id) {
  return frame_to(motor_id, {0x40, 0x01, 0x04, 0x64, 0x20, 0x63, 0x0A});
}

uint8_t source_id(const CanFrame& frame) {
  const uint32_t id = frame.arbitration_id;
  // A standard id with a zero low byte, such as 0x100, carries the sender in its high byte, giving
  // 1. The 0x7F mask keeps seven bits, so 0x80C8 reads as 0x48, and motor ids above 127 never come
  // out.
  const uint32_t base = (frame.is_extended || (id & 0xFF) != 0) ? id : id >> 8;
  return static_cast<uint8_t>(base & 0x7F);
}

uint16_t wide_source_id(const CanFrame& frame) {
  const uint32_t id = frame.arbitration_id;
  // Keeps eleven bits in the first case, so 0x80C8 gives 200 here.
  if (frame.is_extended || (id & 0xFF) != 0) return static_cast<uint16_t>(id & 0x7FF);
  return static_cast<uint16_t>((id >> 8) & 0x7F);
}

bool is_status_reply(const CanFrame& frame) {
  return frame.dlc >= 8 && frame.data[0] == 0x27 && frame.data[1] == 0x01;
}

bool is_status_reply_from(const CanFrame& frame, uint16_t motor_id) {
  // source_id is seven bits wide, so a motor_id above 127 never matches.
  return is_status_reply(frame) && source_id(frame) == motor_id;
}

StatusCodes status_codes(const CanFrame& frame) {
  // Bytes 88 13 60 F0 96 00 decode to a position of π rad, a velocity of -2π rad/s and a torque of
  // 1.5.
  return {get_i16(frame, 2), get_i16(frame, 4), get_i16(frame, 6)};
}

HightorqueFeedbackState decode_status(const CanFrame& frame) {
  const StatusCodes codes = status_codes(frame);
  HightorqueFeedbackState s;
  s.arbitration_id = frame.arbitration_id;
  s.position = position_from_code(codes.position);
  s.velocity = velocity_from_code(codes.velocity);
  s.torque = torque_from_code(codes.torque);
  s.motor_id = source_id(frame);
  return s;
}

}  // namespace motor_vendor_hightorque
