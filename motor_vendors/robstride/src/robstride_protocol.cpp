/*
 * Packs and unpacks the 8-byte payloads of the RobStride CAN protocol. MIT commands become 16-bit
 * big-endian codes scaled against per-model maxima. Status frames are scaled back to floats, and
 * their fault bits are read from the extended arbitration id. Parameter requests carry a
 * little-endian 16-bit index in bytes 0..1 and a little-endian value in bytes 4..7. Before a write
 * is encoded, the index and type are checked against parameter_info from the register table, while
 * decoding takes the type from the caller. Every function is stateless, so they can be called in
 * any order.
 */
#include "motor_vendors/robstride/robstride_protocol.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "motor_core/text.hpp"

namespace motor_vendor_robstride {

using motor_core::CanFrame;
using motor_core::MotorError;
using motor_core::Result;

namespace {

// Clamp that lets a value which is not a number through unchanged (std::clamp would too, but
// only by accident of its comparisons).
float clamp_keep_nan(float x, float lo, float hi) {
  // NaN compares false against both bounds, so it falls through to the return and reaches to_code,
  // which maps it to a neutral code.
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// Truncate toward zero into 0..65535. A code that is not a number becomes `nan_code`.
uint16_t to_code(float x, uint16_t nan_code) {
  // NaN is checked first because converting it to an integer is undefined. The range checks keep
  // the cast defined as well, so 70000.0 gives 65535 and -3.0 gives 0.
  if (std::isnan(x)) return nan_code;
  if (x <= 0.0f) return 0;
  if (x >= 65535.0f) return 65535;
  return static_cast<uint16_t>(x);
}

// The high byte goes first, so 0xFFFE is stored as FF FE.
void put_be16(std::array<uint8_t, 8>& d, std::size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

uint16_t be16(const std::array<uint8_t, 8>& d, std::size_t at) {
  return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

// Fault reports and parameter values are read little-endian: bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const std::array<uint8_t, 8>& d, std::size_t at) {
  return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
         static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// This inverts the MIT mapping. Raw 32767 gives 0, 65534 gives +max and 0 gives -max, while 65535
// lands slightly above max.
float scale_signed(uint16_t raw, float max) { return max * (static_cast<float>(raw) / 32767.0f - 1.0f); }

}  // namespace

EncodedMit encode_mit_command(float position, float velocity, float kp, float kd, float torque, float p_max,
                              float v_max, float t_max, float kp_max, float kd_max) {
  // Clamping first keeps the signed fields within codes 0..65534, so input out of range saturates
  // instead of wrapping. A position of 1000 on an rs-00 is sent as FF FE.
  position = clamp_keep_nan(position, -p_max, p_max);
  velocity = clamp_keep_nan(velocity, -v_max, v_max);
  // Gains are never negative after this: kp -3 becomes 0 and goes out as code 0.
  kp = clamp_keep_nan(kp, 0.0f, kp_max);
  kd = clamp_keep_nan(kd, 0.0f, kd_max);
  torque = clamp_keep_nan(torque, -t_max, t_max);

  // A value that is not a number must not turn into a full-scale command: position, velocity and
  // torque fall back to the zero code (32767), the gains to 0.
  constexpr uint16_t kZero = 32767;
  // For example, position 0 gives (0 + 1) * 32767 = 32767 (7F FF), +p_max gives 65534 (FF FE) and
  // -p_max gives 0.
  const uint16_t p = to_code((position / p_max + 1.0f) * 32767.0f, kZero);
  const uint16_t v = to_code((velocity / v_max + 1.0f) * 32767.0f, kZero);
  const uint16_t t = to_code((torque / t_max + 1.0f) * 32767.0f, kZero);
  // Gains use the full unsigned range, so kd at kd_max gives FF FF. With kp_max 5000, kp 500 gives
  // 6553.5, which truncates to 6553 (19 99).
  const uint16_t kpc = to_code(kp / kp_max * 65535.0f, 0);
  const uint16_t kdc = to_code(kd / kd_max * 65535.0f, 0);

  // The torque code is not part of the payload and is handed back beside it. The motor tests show
  // it in bits 8..23 of the arbitration id: x017FFF01 carries 7FFF for torque 0.
  EncodedMit out{t, {}};
  put_be16(out.data, 0, p);
  put_be16(out.data, 2, v);
  put_be16(out.data, 4, kpc);
  put_be16(out.data, 6, kdc);
  return out;
}

// Position, velocity and torque use the same 32767-centred scale as MIT commands. Temperature is
// in tenths, so raw 400 reads as 40.0. The six flags come from bits 16..21 of the id, not from the
// payload.
RobstrideFeedbackState decode_status(const CanFrame& frame, float p_max, float v_max, float t_max) {
  const uint32_t id = frame.arbitration_id;
  RobstrideFeedbackState s;
  s.arbitration_id = id;
  s.position = scale_signed(be16(frame.data, 0), p_max);
  s.velocity = scale_signed(be16(frame.data, 2), v_max);
  s.torque = scale_signed(be16(frame.data, 4), t_max);
  s.temperature = static_cast<float>(be16(frame.data, 6)) * 0.1f;
  s.device_id = identifier_source_id(id);
  s.uncalibrated = (id >> 21) & 1;
  s.stall = (id >> 20) & 1;
  s.magnetic_encoder_fault = (id >> 19) & 1;
  s.overtemperature = (id >> 18) & 1;
  s.overcurrent = (id >> 17) & 1;
  s.undervoltage = (id >> 16) & 1;
  return s;
}

// This packs the six id bits that decode_status unpacks into one byte, with undervoltage in bit 0
// up to uncalibrated in bit 5.
uint8_t status_fault_flags(const RobstrideFeedbackState& state) {
  return static_cast<uint8_t>((state.arbitration_id >> 16) & 0x3F);
}

// Bytes 0..3 hold the fault word and bytes 4..7 the warning word. The raw words are kept so that
// bits without a named field are not lost. For example, fault 0x4005 sets stall_overload (bit 14),
// undervoltage (bit 2) and overtemperature (bit 0).
RobstrideFaultReport decode_fault_report(const std::array<uint8_t, 8>& data) {
  const uint32_t f = le32(data, 0);
  const uint32_t w = le32(data, 4);
  RobstrideFaultReport r;
  r.fault_raw = f;
  r.warning_raw = w;
  r.phase_a_overcurrent = (f >> 16) & 1;
  r.stall_overload = (f >> 14) & 1;
  r.position_init_fault = (f >> 9) & 1;
  r.hardware_id_fault = (f >> 8) & 1;
  r.encoder_uncalibrated = (f >> 7) & 1;
  r.phase_c_overcurrent = (f >> 5) & 1;
  r.phase_b_overcurrent = (f >> 4) & 1;
  r.overvoltage = (f >> 3) & 1;
  r.undervoltage = (f >> 2) & 1;
  r.driver_fault = (f >> 1) & 1;
  r.overtemperature = f & 1;
  r.overtemperature_warning = w & 1;
  return r;
}

// The whole payload is passed through as the unique id. The id's source field gives the device,
// and its low byte gives the host id that answered.
RobstridePingReply decode_ping_reply(const CanFrame& frame) {
  return {frame.data, identifier_source_id(frame.arbitration_id), identifier_low_byte(frame.arbitration_id)};
}

// This returns the same bytes as encode_set_zero, so the frame type the caller sends them in is
// what tells the two requests apart.
std::array<uint8_t, 8> encode_clear_fault() { return {1, 0, 0, 0, 0, 0, 0, 0}; }

std::array<uint8_t, 8> encode_set_zero() { return {1, 0, 0, 0, 0, 0, 0, 0}; }

std::array<uint8_t, 8> encode_save_parameters() { return {1, 2, 3, 4, 5, 6, 7, 8}; }

// Only byte 6 varies and carries the switch; the other bytes are fixed.
std::array<uint8_t, 8> encode_active_report(bool on) { return {1, 2, 3, 4, 5, 6, static_cast<uint8_t>(on ? 1 : 0), 0}; }

// The index is little-endian, so 0x7005 goes out as 05 70.
std::array<uint8_t, 8> encode_parameter_read(uint16_t index) {
  return {static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), 0, 0, 0, 0, 0, 0};
}

// An unknown index or a type that differs from the table's is refused before anything is encoded.
// Floats are bit-copied, so -0.5f gives 0xBF000000. An I8 is widened through uint8_t, so -1
// becomes 0x000000FF and bytes 5..7 of the frame stay zero.
Result<uint32_t> encode_parameter_value(uint16_t index, const ParameterValue& value) {
  const auto info = parameter_info(index);
  if (!info) return motor_core::fail(MotorError::invalid_argument("unknown RobStride parameter 0x" + motor_core::hex_upper(index, 4)));
  if (info->type != value.type())
    return motor_core::fail(MotorError::invalid_argument("type mismatch for parameter 0x" + motor_core::hex_upper(index, 4)));
  return std::visit(
      [](auto x) -> uint32_t {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(x);
        else if constexpr (std::is_same_v<T, int8_t>) return static_cast<uint8_t>(x);
        else return static_cast<uint32_t>(x);
      },
      value.storage());
}

// Bytes 2..3 are zero and the payload fills bytes 4..7 little-endian. For example, 0x1234 for
// index 0x7026 goes out as 26 70 00 00 34 12 00 00.
std::array<uint8_t, 8> encode_parameter_write(uint16_t index, uint32_t payload) {
  return {static_cast<uint8_t>(index & 0xFF),
          static_cast<uint8_t>(index >> 8),
          0,
          0,
          static_cast<uint8_t>(payload & 0xFF),
          static_cast<uint8_t>((payload >> 8) & 0xFF),
          static_cast<uint8_t>((payload >> 16) & 0xFF),
          static_cast<uint8_t>(payload >> 24)};
}

uint16_t decode_parameter_index(const std::array<uint8_t, 8>& data) {
  return static_cast<uint16_t>(data[0] | data[1] << 8);
}

// Every type's value starts at byte 4, and narrower types ignore the bytes after it. A type value
// outside the enumerators skips the switch and is read as U32.
ParameterValue decode_parameter_value(ParameterType type, const std::array<uint8_t, 8>& data) {
  switch (type) {
    case ParameterType::I8: return ParameterValue::I8(static_cast<int8_t>(data[4]));
    case ParameterType::U8: return ParameterValue::U8(data[4]);
    case ParameterType::U16: return ParameterValue::U16(static_cast<uint16_t>(data[4] | data[5] << 8));
    case ParameterType::U32: return ParameterValue::U32(le32(data, 4));
    case ParameterType::F32: return ParameterValue::F32(std::bit_cast<float>(le32(data, 4)));
  }
  return ParameterValue::U32(le32(data, 4));
}

}  // namespace motor_vendor_robstride
