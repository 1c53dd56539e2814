// HexFellow drives speak CANopen: NMT to start a node, expedited SDO to read and write objects,
// heartbeats for the node state. These codecs are pure: values to bytes and back, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "motor_core/bus.hpp"

namespace motor_vendor_hexfellow {

using motor_core::CanFrame;

// The node IDs a drive can have; a drive's node ID is its motor id.
inline constexpr uint16_t kMinNodeId = 1;
inline constexpr uint16_t kMaxNodeId = 127;

// Identifiers; `node` is the motor id (kMinNodeId..kMaxNodeId).
inline constexpr uint32_t kNmtId = 0x000;            // sent: NMT command
inline constexpr uint32_t kSdoRequestBase = 0x600;   // sent: SDO request
inline constexpr uint32_t kSdoReplyBase = 0x580;     // received: SDO reply
inline constexpr uint32_t kHeartbeatBase = 0x700;    // received: heartbeat, byte 0 = NMT state
inline constexpr uint32_t kTpdo1Base = 0x180;        // received and ignored
inline constexpr uint32_t kTpdo2Base = 0x280;        // received and ignored

// SDO command bytes.
inline constexpr uint8_t kSdoDownload1 = 0x2F;
inline constexpr uint8_t kSdoDownload2 = 0x2B;
inline constexpr uint8_t kSdoDownload4 = 0x23;
inline constexpr uint8_t kSdoDownloadAck = 0x60;
inline constexpr uint8_t kSdoUpload = 0x40;
inline constexpr uint8_t kSdoAbort = 0x80;

// Objects.
inline constexpr uint16_t kControlword = 0x6040;
inline constexpr uint16_t kStatusword = 0x6041;
inline constexpr uint16_t kModesOfOperation = 0x6060;
inline constexpr uint16_t kModesOfOperationDisplay = 0x6061;
inline constexpr uint16_t kPositionActual = 0x6064;
inline constexpr uint16_t kVelocityActual = 0x606C;
inline constexpr uint16_t kTorqueActual = 0x6077;
inline constexpr uint16_t kTargetPosition = 0x607A;
inline constexpr uint16_t kProfileVelocity = 0x6081;
inline constexpr uint16_t kMitObject = 0x2003;  // subs 1..6 command, sub 7 kp/kd factor
inline constexpr uint16_t kPeakTorque = 0x6076;
inline constexpr uint16_t kIdentity = 0x1018;   // sub 3 software version
inline constexpr uint16_t kDeviceType = 0x1000;

// Modes of operation.
inline constexpr uint8_t kModePositionVelocity = 1;
inline constexpr uint8_t kModeMit = 5;

using SdoBytes = std::array<uint8_t, 8>;

// SDO request and reply, 8 bytes:
//   byte: 0        1         2          3    4..7
//         command  index lo  index hi   sub  value, little-endian
// Example: write 0x6081:0 := 0x00100000 -> 23 81 60 00 00 00 10 00

// Download (write) request: command 0x2F for size 1, 0x2B for size 2, 0x23 for any other size;
// the whole 32-bit value goes into bytes 4-7 whatever the size.
SdoBytes encode_sdo_download(uint16_t index, uint8_t sub, uint32_t value, uint8_t size);
// Upload (read) request: 40 idx-lo idx-hi sub 00 00 00 00.
SdoBytes encode_sdo_upload(uint16_t index, uint8_t sub);

// A standard frame on 0x600 + node, DLC 8.
CanFrame encode_sdo_request(uint16_t node, const SdoBytes& bytes);
// NMT "start remote node": 01 {node} on identifier 0, DLC 2 (node 0 = every node).
CanFrame encode_nmt_start(uint8_t node);

// Byte 0 of an SDO frame: its command specifier.
constexpr uint8_t sdo_command(const SdoBytes& frame) { return frame[0]; }
// Byte 0 of a heartbeat: the node's NMT state.
constexpr uint8_t heartbeat_state(const SdoBytes& data) { return data[0]; }

// Upload reply carrying 4, 3, 2 or 1 bytes (0x43, 0x47, 0x4B, 0x4F).
constexpr bool is_upload_reply(uint8_t command) {
  return command == 0x43 || command == 0x47 || command == 0x4B || command == 0x4F;
}
// Bytes 1-2 carry the index and byte 3 the sub-index of the object the reply is about.
constexpr bool sdo_reply_matches(const SdoBytes& reply, uint16_t index, uint8_t sub) {
  return reply[1] == static_cast<uint8_t>(index & 0xFF) && reply[2] == static_cast<uint8_t>(index >> 8) &&
         reply[3] == sub;
}
// Bytes 4-7, little-endian: the value of an upload reply or the code of an abort.
constexpr uint32_t sdo_value(const SdoBytes& reply) {
  return static_cast<uint32_t>(reply[4]) | static_cast<uint32_t>(reply[5]) << 8 |
         static_cast<uint32_t>(reply[6]) << 16 | static_cast<uint32_t>(reply[7]) << 24;
}

// Positions and velocities travel as turns (per second) x 2^21, rounded half away from zero in
// single precision and limited to the signed 32-bit range; NaN gives 0.
int32_t turns_to_code(float turns);
// The reverse: the raw object value read as signed 32-bit, times 2^-21.
float code_to_turns(uint32_t raw);

// True when the text holds nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// Error texts.
std::string sdo_timeout_text(uint16_t index, uint8_t sub);
std::string sdo_abort_text(uint16_t index, uint8_t sub, uint32_t code);
std::string sdo_unexpected_write_text(uint8_t command, uint16_t index, uint8_t sub);
std::string sdo_unexpected_read_text(uint8_t command, uint16_t index, uint8_t sub);
std::string scan_timeout_text(uint16_t node, uint16_t index, uint8_t sub);
std::string scan_abort_text(uint16_t node, uint16_t index, uint8_t sub, uint32_t code);

}  // namespace motor_vendor_hexfellow
