/*
 * Builds the CAN frames and error texts that the HexFellow driver exchanges with a drive. SDO
 * download and upload payloads are laid out as eight bytes: command, object index low byte then
 * high byte, sub-index, and a little-endian value. encode_sdo_request wraps such a payload in a
 * frame addressed to a node, and encode_nmt_start builds the two-byte start command. It also
 * converts between turns and the drive's signed fixed-point code, tests model strings for being
 * only whitespace, and formats the timeout, abort and unexpected-reply messages. Nothing here
 * keeps state.
 */
#include "motor_vendors/hexfellow/hexfellow_protocol.hpp"

#include <cmath>

#include "motor_core/text.hpp"

namespace motor_vendor_hexfellow {

using motor_core::hex_upper;

// Sizes 1 and 2 pick their own command, and every other size falls to the four-byte one. All four
// value bytes are always written, low first, so a value of 6 with size 2 on 0x6040 gives 40 60 00
// 06 00 00 00 after the command byte.
SdoBytes encode_sdo_download(uint16_t index, uint8_t sub, uint32_t value, uint8_t size) {
  const uint8_t command = size == 1 ? kSdoDownload1 : size == 2 ? kSdoDownload2 : kSdoDownload4;
  return {command,
          static_cast<uint8_t>(index & 0xFF),
          static_cast<uint8_t>(index >> 8),
          sub,
          static_cast<uint8_t>(value & 0xFF),
          static_cast<uint8_t>(value >> 8 & 0xFF),
          static_cast<uint8_t>(value >> 16 & 0xFF),
          static_cast<uint8_t>(value >> 24 & 0xFF)};
}

// The four value bytes of an upload request are zero.
SdoBytes encode_sdo_upload(uint16_t index, uint8_t sub) {
  return {kSdoUpload, static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), sub, 0, 0, 0, 0};
}

// The request id is the base plus the node, so node 3 goes out on 0x603 as the tests show. The
// length is always the full eight bytes.
CanFrame encode_sdo_request(uint16_t node, const SdoBytes& bytes) {
  CanFrame f;
  f.data = bytes;
  f.arbitration_id = kSdoRequestBase + node;
  f.dlc = 8;
  return f;
}

// Byte 0 is the start command and byte 1 the target node; the scan passes node 0 and sends "000#01
// 00".
CanFrame encode_nmt_start(uint8_t node) {
  CanFrame f;
  f.arbitration_id = kNmtId;
  f.data[0] = 0x01;
  f.data[1] = node;
  f.dlc = 2;
  return f;
}

// Worked example: -0.25 turn scales to -524288 and is sent as 0xFFF80000.
int32_t turns_to_code(float turns) {
  // Scaling by a power of two is exact in single precision; only the rounding matters.
  const float scaled = turns * 2097152.0f;
  // NaN maps to 0 rather than reaching the cast.
  if (std::isnan(scaled)) return 0;
  const float rounded = std::round(scaled);  // halves away from zero
  // 2147483648.0f is the first float past INT32_MAX, so any larger result, including infinity, is
  // clamped here before the cast.
  if (rounded >= 2147483648.0f) return INT32_MAX;
  if (rounded <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(rounded);
}

// The raw word is read as two's complement, so 0xFFF00000 becomes -1048576 and yields -0.5 turn.
float code_to_turns(uint32_t raw) {
  return static_cast<float>(static_cast<int32_t>(raw)) * (1.0f / 2097152.0f);
}

bool is_blank(std::string_view text) {
  // The Unicode White_Space characters, as their UTF-8 byte sequences.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      text.remove_prefix(1);
      continue;
    }
    bool matched = false;
    for (std::string_view ws : kMultiByte) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

namespace {
// Gives, for example, "idx=0x6076 sub=0x01".
std::string object_text(uint16_t index, uint8_t sub) {
  return "idx=0x" + hex_upper(index, 4) + " sub=0x" + hex_upper(sub, 2);
}
}  // namespace

std::string sdo_timeout_text(uint16_t index, uint8_t sub) { return "sdo response timeout " + object_text(index, sub); }

std::string sdo_abort_text(uint16_t index, uint8_t sub, uint32_t code) {
  return "sdo abort " + object_text(index, sub) + " code=0x" + hex_upper(code, 8);
}

std::string sdo_unexpected_write_text(uint8_t command, uint16_t index, uint8_t sub) {
  return "unexpected sdo write ack cmd=0x" + hex_upper(command, 2) + " " + object_text(index, sub);
}

std::string sdo_unexpected_read_text(uint8_t command, uint16_t index, uint8_t sub) {
  return "unexpected sdo read cmd=0x" + hex_upper(command, 2) + " " + object_text(index, sub);
}

// The node is printed in decimal, unlike the hex object fields.
std::string scan_timeout_text(uint16_t node, uint16_t index, uint8_t sub) {
  return "scan timeout node=" + std::to_string(node) + " " + object_text(index, sub);
}

std::string scan_abort_text(uint16_t node, uint16_t index, uint8_t sub, uint32_t code) {
  return "sdo abort node=" + std::to_string(node) + " " + object_text(index, sub) + " code=0x" + hex_upper(code, 8);
}

}  // namespace motor_vendor_hexfellow
