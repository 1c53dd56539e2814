/*
 * Converts between Damiao commands or replies and 8-byte CAN frames. Command encoders take their
 * identifier from the motor id or a shared service id. They pack values either as fixed-width
 * codes scaled over a Range or as raw little-endian IEEE bytes. On receive, classify_frame sorts a
 * frame into a state, a register reply or a service echo, and decode_status or
 * decode_register_reply turns its bytes back into values.
 */
#include "motor_vendors/damiao/damiao_protocol.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace motor_vendor_damiao {

using motor_core::CanFrame;

namespace {

// Clamp, scale in single precision, truncate, and keep the code within its field.
uint32_t to_code(float x, Range r, uint32_t max_code) {
  // NaN would pass through std::clamp unchanged, so it maps to code 0, the bottom of the range.
  if (std::isnan(x)) return 0;
  x = std::clamp(x, r.min, r.max);
  const float span = r.max - r.min;
  const float scaled = ((x - r.min) * static_cast<float>(max_code)) / span;
  // Catches the NaN that a zero-width Range produces as 0 divided by 0.
  if (!(scaled >= 0.0f)) return 0;
  // x at r.max scales to exactly max_code, and any float rounding above it is cut back here.
  if (scaled >= static_cast<float>(max_code)) return max_code;
  // Truncates: pos 1.0 over [-12.5, 12.5] with max_code 0xFFFF scales to 35388.9 and gives 35388
  // (0x8A3C).
  return static_cast<uint32_t>(scaled);
}

float from_code(uint32_t code, Range r, uint32_t max_code) {
  // Inverse of to_code, with no rounding back: code 0 gives r.min and max_code gives r.max.
  return r.min + ((r.max - r.min) * static_cast<float>(code)) / static_cast<float>(max_code);
}

uint16_t limited_code(float x, float hi, float factor) {
  if (std::isnan(x)) return 0;
  // Both callers make hi times factor equal 10000: a velocity limit of 100 times 100, and a ratio
  // of 1 times 10000. A vel_limit of 2.5 gives 250, with fractions truncated by the cast.
  const float product = std::clamp(x, 0.0f, hi) * factor;
  return static_cast<uint16_t>(std::min(product, 10000.0f));
}

// Sets only id, data and dlc; the other CanFrame fields keep their defaults.
CanFrame frame8(uint32_t id, std::array<uint8_t, 8> data) {
  CanFrame f;
  f.arbitration_id = id;
  f.data = data;
  f.dlc = 8;
  return f;
}

// Every motor shares kServiceId, so the motor id rides in bytes 0 and 1, low byte first. Then come
// the service code, a register id or sub-code in byte 3, and four value bytes.
CanFrame service_frame(uint16_t motor_id, uint8_t code, uint8_t b3, std::array<uint8_t, 4> tail) {
  return frame8(kServiceId, {static_cast<uint8_t>(motor_id & 0xFF), static_cast<uint8_t>(motor_id >> 8), code, b3,
                             tail[0], tail[1], tail[2], tail[3]});
}

}  // namespace

// Packs 16 bits of position and 12 bits each of velocity, kp, kd and torque into 64 bits, most
// significant first. kp and kd use fixed ranges of 0 to 500 and 0 to 5; the other three follow the
// model's Ranges.
std::array<uint8_t, 8> encode_mit_cmd(const Ranges& r, float pos, float vel, float kp, float kd, float tau) {
  const uint32_t p = to_code(pos, r.p, 0xFFFF);
  const uint32_t v = to_code(vel, r.v, 0xFFF);
  const uint32_t k = to_code(kp, {0.0f, 500.0f}, 0xFFF);
  const uint32_t d = to_code(kd, {0.0f, 5.0f}, 0xFFF);
  const uint32_t t = to_code(tau, r.t, 0xFFF);
  return {
      static_cast<uint8_t>(p >> 8),
      static_cast<uint8_t>(p & 0xFF),
      static_cast<uint8_t>(v >> 4),
      static_cast<uint8_t>(((v & 0xF) << 4) | (k >> 8)),
      static_cast<uint8_t>(k & 0xFF),
      static_cast<uint8_t>(d >> 4),
      static_cast<uint8_t>(((d & 0xF) << 4) | (t >> 8)),
      static_cast<uint8_t>(t & 0xFF),
  };
}

uint16_t force_pos_velocity_code(float vel_limit) { return limited_code(vel_limit, 100.0f, 100.0f); }
uint16_t force_pos_ratio_code(float ratio) { return limited_code(ratio, 1.0f, 10000.0f); }

// The three mode-specific ids sit at fixed offsets above the motor id, while MIT and special
// frames use the motor id itself.
uint32_t pos_vel_id(uint16_t motor_id) { return 0x100u + motor_id; }
uint32_t vel_id(uint16_t motor_id) { return 0x200u + motor_id; }
uint32_t force_pos_id(uint16_t motor_id) { return 0x300u + motor_id; }

CanFrame encode_mit(uint16_t motor_id, const Ranges& r, float pos, float vel, float kp, float kd, float tau) {
  return frame8(motor_id, encode_mit_cmd(r, pos, vel, kp, kd, tau));
}

CanFrame encode_pos_vel(uint16_t motor_id, float pos, float vel) {
  const auto p = f32_le(pos);
  const auto v = f32_le(vel);
  return frame8(pos_vel_id(motor_id), {p[0], p[1], p[2], p[3], v[0], v[1], v[2], v[3]});
}

CanFrame encode_vel(uint16_t motor_id, float vel) {
  const auto v = f32_le(vel);
  return frame8(vel_id(motor_id), {v[0], v[1], v[2], v[3], 0, 0, 0, 0});
}

// Position goes as a raw float, followed by the two 16-bit codes, low byte first.
CanFrame encode_force_pos(uint16_t motor_id, float pos, float vel_limit, float ratio) {
  const auto p = f32_le(pos);
  const uint16_t v = force_pos_velocity_code(vel_limit);
  const uint16_t i = force_pos_ratio_code(ratio);
  return frame8(force_pos_id(motor_id), {p[0], p[1], p[2], p[3], static_cast<uint8_t>(v & 0xFF),
                                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(i & 0xFF),
                                         static_cast<uint8_t>(i >> 8)});
}

// Shares the MIT id; the seven 0xFF bytes are followed by a last byte that selects the command.
CanFrame encode_special(uint16_t motor_id, uint8_t last) {
  return frame8(motor_id, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, last});
}

CanFrame encode_register_read(uint16_t motor_id, uint8_t rid) { return service_frame(motor_id, kSvcRead, rid, {}); }

CanFrame encode_register_write(uint16_t motor_id, uint8_t rid, std::array<uint8_t, 4> value_le) {
  return service_frame(motor_id, kSvcWrite, rid, value_le);
}

CanFrame encode_store_parameters(uint16_t motor_id) { return service_frame(motor_id, kSvcStore, 0x01, {}); }
CanFrame encode_status_request(uint16_t motor_id) { return service_frame(motor_id, kSvcFeedback, 0x00, {}); }

// status_code comes from a 4-bit field (0 to 15), so codes 2 to 7 and 15 fall to UNKNOWN.
std::string_view status_name(uint8_t status_code) {
  switch (status_code) {
    case 0: return "DISABLED";
    case 1: return "ENABLED";
    case 8: return "OVER_VOLTAGE";
    case 9: return "UNDER_VOLTAGE";
    case 10: return "OVER_CURRENT";
    case 11: return "MOS_OVER_TEMP";
    case 12: return "ROTOR_OVER_TEMP";
    case 13: return "LOST_COMM";
    case 14: return "OVERLOAD";
    default: return "UNKNOWN";
  }
}

// Mirrors the MIT layout. Byte 0 holds the status in its high nibble and the motor id's low
// nibble, followed by a 16-bit position and 12-bit velocity and torque. Bytes 6 and 7 are taken as
// raw byte values.
DamiaoFeedbackState decode_status(const Ranges& r, const CanFrame& frame) {
  const auto& d = frame.data;
  const uint32_t p = (uint32_t{d[1]} << 8) | d[2];
  const uint32_t v = (uint32_t{d[3]} << 4) | (d[4] >> 4);
  const uint32_t t = ((uint32_t{d[4]} & 0x0F) << 8) | d[5];
  DamiaoFeedbackState s;
  s.status_code = static_cast<uint8_t>(d[0] >> 4);
  s.status_name = std::string(status_name(s.status_code));
  s.can_id = static_cast<uint8_t>(d[0] & 0x0F);
  s.arbitration_id = frame.arbitration_id;
  s.pos = from_code(p, r.p, 0xFFFF);
  s.vel = from_code(v, r.v, 0xFFF);
  s.torq = from_code(t, r.t, 0xFFF);
  s.t_mos = static_cast<float>(d[6]);
  s.t_rotor = static_cast<float>(d[7]);
  return s;
}

FrameKind classify_frame(const CanFrame& frame) {
  const auto& d = frame.data;
  // In a service reply byte 1 is the motor id's high byte; in a state it is the position code's
  // high byte. Anything above 0x0F is taken as a state at once.
  if (d[1] > 0x0F) return FrameKind::State;
  // Requiring a known rid means decode_register_reply finds a table row for every frame routed
  // here.
  if (d[2] == kSvcRead && register_info(d[3]) != nullptr) return FrameKind::RegisterReply;
  if (d[2] == kSvcWrite || d[2] == kSvcStore) return FrameKind::ServiceEcho;
  return FrameKind::State;
}

RegisterReply decode_register_reply(const CanFrame& frame) {
  const uint8_t rid = frame.data[3];
  const RegisterInfo* info = register_info(rid);
  RegisterReply r{rid, RegisterValue{}};
  // The U32 fallback only applies when this is called for a rid with no table row; classify_frame
  // never routes such a frame here.
  r.value.type = info != nullptr ? info->value_type : RegisterType::U32;
  if (r.value.type == RegisterType::F32) r.value.f32 = f32_from_le(&frame.data[4]);
  else r.value.u32 = u32_from_le(&frame.data[4]);
  return r;
}

// Only the low four bits are compared, so motor ids 0x01 and 0x11 both claim a frame whose byte 0
// ends in 1.
bool carries_motor_nibble(const CanFrame& frame, uint16_t motor_id) {
  return frame.dlc >= 1 && (frame.data[0] & 0x0F) == (motor_id & 0x0F);
}

std::array<uint8_t, 4> u32_le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// bit_cast keeps the IEEE bit pattern: 44.5f is 0x42320000 and goes out as 00 00 32 42.
std::array<uint8_t, 4> f32_le(float v) { return u32_le(std::bit_cast<uint32_t>(v)); }
uint32_t u32_from_le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
float f32_from_le(const uint8_t* p) { return std::bit_cast<float>(u32_from_le(p)); }

}  // namespace motor_vendor_damiao
