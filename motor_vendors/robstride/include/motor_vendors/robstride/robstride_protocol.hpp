// RobStride wire protocol: every frame is classic CAN with a 29-bit identifier.
//
//   bits 28..24  communication type
//   bits 23..8   depends on the type: host id (bits 15..8), the MIT torque code (23..8),
//                or new id (23..16) plus host id (15..8)
//   bits  7..0   target motor id on sent frames
//
// On received frames bits 15..8 carry the id of the motor that sent it. Encoders and decoders
// here are pure: no I/O, no locks, no clock.
#pragma once

#include <array>
#include <cstdint>

#include "motor_core/bus.hpp"
#include "motor_core/error.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace motor_vendor_robstride {

namespace comm_type {
inline constexpr uint32_t kPing = 0;            // sent: device-id request; received: unique id
inline constexpr uint32_t kMit = 1;             // sent: MIT command, torque code in bits 23..8
inline constexpr uint32_t kStatus = 2;          // received: status feedback
inline constexpr uint32_t kEnable = 3;          // sent
inline constexpr uint32_t kStop = 4;            // sent: stop, or clear faults with byte 0 = 1
inline constexpr uint32_t kSetZero = 6;         // sent, DLC 1
inline constexpr uint32_t kSetDeviceId = 7;     // sent: new id in bits 23..16
inline constexpr uint32_t kParamRead = 17;      // sent and received
inline constexpr uint32_t kParamWrite = 18;     // sent
inline constexpr uint32_t kFaultReport = 21;    // received
inline constexpr uint32_t kSave = 22;           // sent
inline constexpr uint32_t kActiveReport = 24;   // sent
}  // namespace comm_type

// The IDs the identifier's 8-bit fields can carry: a motor's device ID (0 is no motor's) and the
// host ID a motor answers to.
inline constexpr uint16_t kMinMotorId = 1;
inline constexpr uint16_t kMaxMotorId = 255;
inline constexpr uint16_t kMaxHostId = 255;

// comm_type << 24 | field << 8 | low. The 16-bit field is the host id, torque code, or new id
// and host id, depending on the type.
constexpr uint32_t make_identifier(uint32_t comm, uint32_t field16, uint32_t low8) {
  return comm << 24 | (field16 & 0xFFFF) << 8 | (low8 & 0xFF);
}
constexpr uint32_t identifier_comm_type(uint32_t id) { return (id >> 24) & 0x1F; }
constexpr uint16_t identifier_field(uint32_t id) { return static_cast<uint16_t>((id >> 8) & 0xFFFF); }
// On received frames: the id of the motor that sent the frame.
constexpr uint8_t identifier_source_id(uint32_t id) { return static_cast<uint8_t>((id >> 8) & 0xFF); }
constexpr uint8_t identifier_low_byte(uint32_t id) { return static_cast<uint8_t>(id & 0xFF); }

// MIT command (type 1), all codes big-endian unsigned 16-bit:
//   identifier bits 23..8: torque code
//   byte: 0..1      2..3      4..5     6..7
//         position  velocity  kp       kd
// Position, velocity and torque scale over -max..+max as (x / max + 1) * 32767, so -max is 0,
// zero is 32767 and +max is 65534; kp and kd scale over 0..max as x / max * 65535.
// Example (rs-00): +p_max, 0, kp 0, kd 5, torque -17 -> torque code 0, data FF FE 7F FF 00 00 FF FF.
// The codes ready to send; the server's MitCommand is the command in the units a client gives.
struct EncodedMit {
  uint16_t torque_code;
  std::array<uint8_t, 8> data;
};
EncodedMit encode_mit_command(float position, float velocity, float kp, float kd, float torque, float p_max,
                              float v_max, float t_max, float kp_max, float kd_max);

// Status feedback (type 2):
//   identifier bits 21..16: uncalibrated, stall, magnetic encoder fault, over-temperature,
//   over-current, under-voltage (bit 21 first); bits 15..8: the motor's id.
//   bytes 0..1 position, 2..3 velocity, 4..5 torque (raw r -> max * (r / 32767 - 1)),
//   6..7 temperature (raw * 0.1 degC), all big-endian unsigned.
// Example: 7F FF 7F FF 7F FF 01 90 -> 0, 0, 0 and 40.0 degC.
struct RobstrideFeedbackState {
  uint32_t arbitration_id = 0;
  float position = 0;
  float velocity = 0;
  float torque = 0;
  float temperature = 0;
  uint8_t device_id = 0;
  bool uncalibrated = false;
  bool stall = false;
  bool magnetic_encoder_fault = false;
  bool overtemperature = false;
  bool overcurrent = false;
  bool undervoltage = false;

  bool operator==(const RobstrideFeedbackState&) const = default;
};
RobstrideFeedbackState decode_status(const motor_core::CanFrame& frame, float p_max, float v_max, float t_max);
// The six fault bits of a status frame's identifier as one byte, under-voltage in bit 0.
uint8_t status_fault_flags(const RobstrideFeedbackState& state);

// Fault report (type 21): bytes 0..3 fault word F, bytes 4..7 warning word W, little-endian.
struct RobstrideFaultReport {
  uint32_t fault_raw = 0;
  uint32_t warning_raw = 0;
  bool phase_a_overcurrent = false;     // F bit 16
  bool stall_overload = false;          // F bit 14
  bool position_init_fault = false;     // F bit 9
  bool hardware_id_fault = false;       // F bit 8
  bool encoder_uncalibrated = false;    // F bit 7
  bool phase_c_overcurrent = false;     // F bit 5
  bool phase_b_overcurrent = false;     // F bit 4
  bool overvoltage = false;             // F bit 3
  bool undervoltage = false;            // F bit 2
  bool driver_fault = false;            // F bit 1
  bool overtemperature = false;         // F bit 0
  bool overtemperature_warning = false; // W bit 0

  bool operator==(const RobstrideFaultReport&) const = default;
};
RobstrideFaultReport decode_fault_report(const std::array<uint8_t, 8>& data);

// Ping reply (type 0 received): the 8 data bytes are the device's unique identifier; identifier
// bits 15..8 are the answering motor's id, bits 7..0 a second byte (the responder id).
struct RobstridePingReply {
  std::array<uint8_t, 8> unique_id{};
  uint8_t device_id = 0;
  uint8_t responder_id = 0;

  bool operator==(const RobstridePingReply&) const = default;
};
RobstridePingReply decode_ping_reply(const motor_core::CanFrame& frame);

// The maintenance commands' fixed payloads, 8 bytes each:
//   clear faults (a stop, type 4, asking to clear)   01 00 00 00 00 00 00 00
//   set the mechanical zero (type 6)                  01 00 00 00 00 00 00 00 (its DLC is 1)
//   store the parameters (type 22)                    01 02 03 04 05 06 07 08
//   active reporting on/off (type 24)                 01 02 03 04 05 06 on 00
std::array<uint8_t, 8> encode_clear_fault();
std::array<uint8_t, 8> encode_set_zero();
std::array<uint8_t, 8> encode_save_parameters();
std::array<uint8_t, 8> encode_active_report(bool on);
// The identifier field of a device-ID change (type 7): the new ID above the host ID's low byte.
// The payload is the device's 8-byte unique identifier, which only a ping reply tells.
constexpr uint16_t set_device_id_field(uint8_t new_id, uint16_t host_id) {
  return static_cast<uint16_t>(static_cast<uint16_t>(new_id) << 8 | (host_id & 0xFF));
}

// Parameter read request (type 17) and write (type 18):
//   byte: 0..1           2..3   4..7
//         index (LE)     00 00  value (LE): I8/U8 in byte 4, U16 in 4..5, U32/F32 in 4..7
// The value of a write is checked against the parameter table first.
std::array<uint8_t, 8> encode_parameter_read(uint16_t index);
// The 32-bit payload of bytes 4..7: the byte of I8/U8 (zero-extended bit pattern), the 16-bit
// value, or the 32-bit value or float bit pattern. Fails for an index missing from the table or a
// value of another type than the table's.
motor_core::Result<uint32_t> encode_parameter_value(uint16_t index, const ParameterValue& value);
std::array<uint8_t, 8> encode_parameter_write(uint16_t index, uint32_t payload);
// The index a parameter reply names in its bytes 0..1.
uint16_t decode_parameter_index(const std::array<uint8_t, 8>& data);
// The value in bytes 4..7 read as the given type.
ParameterValue decode_parameter_value(ParameterType type, const std::array<uint8_t, 8>& data);

}  // namespace motor_vendor_robstride
