/*
 * Checks the pure Damiao wire functions against golden bytes, using the 4310 ranges. MIT packing
 * is checked for clamping, NaN and infinities, and force-position codes for their scaling. State
 * frames must decode into status, id, scaled values and temperatures, with the right status names.
 * Incoming frames must split into state, register reply and service echo, and register values must
 * take the type the table gives them. The motor nibble claim and the two default feedback-id rules
 * are also covered. No bus is involved: every frame is built directly with std_frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "motor_vendors/damiao/damiao_protocol.hpp"
#include "test_support/sim_bus.hpp"

namespace motor_vendor_damiao {
namespace {

using test_support::hex;
using test_support::std_frame;
using test_support::unhex;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Position ±12.5, velocity ±30 and torque ±10, the 4310 row of the catalogue.
constexpr Ranges k4310{{-12.5f, 12.5f}, {-30.0f, 30.0f}, {-10.0f, 10.0f}};

// Read off the vectors, position is 16 bits in bytes 0-1, velocity, kp and kd are 12 bits each,
// and torque is 12 bits in the low nibble of byte 6 plus byte 7. Zero lands on 0x7FFF and 0x7FF
// (32767.5 taken down), while kp and kd at 0 give code 0. Inputs are clamped to their ranges
// first, NaN encodes as code 0, and infinities encode as the range ends.
TEST(DamiaoProtocol, MitGoldenVectors) {
  struct Case {
    float pos, vel, kp, kd, tau;
    std::string_view bytes;
  };
  constexpr Case kCases[] = {
      {0, 0, 0, 0, 0, "7F FF 7F F0 00 00 07 FF"},
      {99, 0, 0, 0, 0, "FF FF 7F F0 00 00 07 FF"},    // position clamps to p_max
      {-99, 0, 0, 0, 0, "00 00 7F F0 00 00 07 FF"},   // and to -p_max
      {0, 0, 600, 0, 0, "7F FF 7F FF FF 00 07 FF"},   // kp clamps to 500: code 4095
      {0, 0, 0, 10, 0, "7F FF 7F F0 00 FF F7 FF"},    // kd clamps to 5
      {0, 0, 0, 0, 99, "7F FF 7F F0 00 00 0F FF"},
      {0, 0, 0, 0, -99, "7F FF 7F F0 00 00 00 00"},
      {0, 31, 0, 0, 0, "7F FF FF F0 00 00 07 FF"},
      {0, -31, 0, 0, 0, "7F FF 00 00 00 00 07 FF"},
      {1.0f, 2.0f, 50, 1.5f, 3.0f, "8A 3C 88 81 99 4C CA 65"},
      {12.5f, 30, 500, 5, 10, "FF FF FF FF FF FF FF FF"},
      {kNan, kNan, kNan, kNan, kNan, "00 00 00 00 00 00 00 00"},
      {-kInf, kInf, -5, -1, 0, "00 00 FF F0 00 00 07 FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.pos << " " << c.vel << " " << c.kp << " " << c.kd << " " << c.tau);
    EXPECT_EQ(hex(encode_mit_cmd(k4310, c.pos, c.vel, c.kp, c.kd, c.tau)), c.bytes);
  }
}

// The velocity code is input × 100 and the ratio code is input × 10000, both cut to [0, 10000]
// with the fraction dropped. For example, 12.345 gives 1234; 0.00005 gives 0.005 and 0.5, so both
// codes are 0; NaN gives 0.
TEST(DamiaoProtocol, ForcePositionCodes) {
  struct Case {
    float in;
    uint16_t vel_code, ratio_code;
  };
  constexpr Case kCases[] = {
      {-3, 0, 0},
      {0.3f, 30, 3000},  // the single-precision product is exactly 3000
      {2, 200, 10000},
      {12.345f, 1234, 10000},
      {100, 10000, 10000},
      {150, 10000, 10000},
      {kNan, 0, 0},
      {kInf, 10000, 10000},
      {-kInf, 0, 0},
      {0.00005f, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(force_pos_velocity_code(c.in), c.vel_code);
    EXPECT_EQ(force_pos_ratio_code(c.in), c.ratio_code);
  }
}

// Byte 0 holds the status in its high nibble and the motor id in its low nibble. Position is bytes
// 1-2, velocity is byte 3 plus the high nibble of byte 4, and torque is the low nibble of byte 4
// plus byte 5. Bytes 6 and 7 are the MOS and rotor temperatures in whole degrees. Position code
// 0x8000 gives -12.5 + 25 × 32768 / 65535 ≈ 0.00019.
TEST(DamiaoProtocol, DecodesGoldenStateFrame) {
  const auto f = std_frame(0x11, unhex("11 80 00 80 08 00 28 2D"));
  const DamiaoFeedbackState s = decode_status(k4310, f);
  EXPECT_EQ(s.status_name, "ENABLED");
  EXPECT_EQ(s.status_code, 1);
  EXPECT_EQ(s.can_id, 1);
  EXPECT_EQ(s.arbitration_id, 0x11u);
  // codes 32768, 2048, 2048 over the 4310 ranges
  EXPECT_FLOAT_EQ(s.pos, 0.00019073486f);
  EXPECT_FLOAT_EQ(s.vel, 0.0073261261f);
  EXPECT_FLOAT_EQ(s.torq, 0.0024423599f);
  EXPECT_EQ(s.t_mos, 40.0f);
  EXPECT_EQ(s.t_rotor, 45.0f);
}

// All-zero codes decode exactly to the range minimums and all-ones codes to the maximums. Byte 0
// 0xA3 is status 10 (OVER_CURRENT) for motor 3.
TEST(DamiaoProtocol, DecodesRangeEnds) {
  const auto lo = decode_status(k4310, std_frame(0x11, unhex("A3 00 00 00 00 00 FF 00")));
  EXPECT_EQ(lo.pos, -12.5f);
  EXPECT_EQ(lo.vel, -30.0f);
  EXPECT_EQ(lo.torq, -10.0f);
  EXPECT_EQ(lo.status_name, "OVER_CURRENT");
  EXPECT_EQ(lo.can_id, 3);
  EXPECT_EQ(lo.t_mos, 255.0f);
  const auto hi = decode_status(k4310, std_frame(0x11, unhex("01 FF FF FF FF FF 00 00")));
  EXPECT_EQ(hi.pos, 12.5f);
  EXPECT_EQ(hi.vel, 30.0f);
  EXPECT_EQ(hi.torq, 10.0f);
  // The bytes past dlc are decoded as carried.
  auto short_frame = std_frame(0x11, unhex("11 80 00 80 08 00 28 2D"));
  short_frame.dlc = 2;
  EXPECT_EQ(decode_status(k4310, short_frame).t_rotor, 45.0f);
}

TEST(DamiaoProtocol, StatusNames) {
  constexpr std::string_view kNames[16] = {
      "DISABLED", "ENABLED",      "UNKNOWN",     "UNKNOWN",       "UNKNOWN",         "UNKNOWN",
      "UNKNOWN",  "UNKNOWN",      "OVER_VOLTAGE", "UNDER_VOLTAGE", "OVER_CURRENT",    "MOS_OVER_TEMP",
      "ROTOR_OVER_TEMP", "LOST_COMM", "OVERLOAD", "UNKNOWN",
  };
  // code << 4 | 1 puts the status in the high nibble with motor id 1 below it; codes up to 15
  // still fit the byte.
  for (uint8_t code = 0; code < 16; ++code) {
    EXPECT_EQ(status_name(code), kNames[code]) << int(code);
    const auto s = decode_status(k4310, std_frame(0x11, {static_cast<uint8_t>(code << 4 | 1), 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.status_name, kNames[code]);
    EXPECT_EQ(s.status_code, code);
  }
}

// With byte 2 0x33, a frame is a register reply only when byte 1 is at most 0x0F and byte 3 names
// a table row. In the cases shown, 0x55 and 0xAA with byte 1 at most 0x0F are echoes whatever byte
// 3 holds. Everything else, 0xCC included, is a state frame.
TEST(DamiaoProtocol, RegisterReplyVersusStateFrame) {
  struct Case {
    std::string_view data;
    FrameKind kind;
  };
  constexpr Case kCases[] = {
      {"01 00 33 0A 03 00 00 00", FrameKind::RegisterReply},  // rid 10
      {"01 00 33 28 03 00 00 00", FrameKind::State},          // rid 40 has no row
      {"01 0F 33 0A 03 00 00 00", FrameKind::RegisterReply},
      {"01 10 33 0A 03 00 00 00", FrameKind::State},          // byte 1 above 0x0F
      {"01 00 33 51 00 00 80 3F", FrameKind::RegisterReply},  // rid 81, the last row
      {"01 00 33 52 00 00 80 3F", FrameKind::State},
      {"01 00 55 0A 03 00 00 00", FrameKind::ServiceEcho},    // write echo
      {"01 00 55 28 03 00 00 00", FrameKind::ServiceEcho},
      {"01 00 AA 01 00 00 00 00", FrameKind::ServiceEcho},    // store echo
      {"01 10 55 0A 03 00 00 00", FrameKind::State},
      {"01 00 CC 00 00 00 00 00", FrameKind::State},
      {"11 80 00 80 08 00 28 2D", FrameKind::State},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(classify_frame(std_frame(0x11, unhex(c.data))), c.kind) << c.data;
  }
}

// The value in bytes 4-7 is little-endian and read as the type the table gives the register; the
// other field stays zero. -12.5f is 0xC1480000, carried as 00 00 48 C1.
TEST(DamiaoProtocol, RegisterRepliesReadTheirValueAsTheTableTypesTheRegister) {
  // rid 0x0A (u32 in the table): 3; rid 0x51 (f32): 1.0f; rid 0x15 (f32): -12.5f.
  const RegisterReply u = decode_register_reply(std_frame(0x11, unhex("01 00 33 0A 03 00 00 00")));
  EXPECT_EQ(u.rid, 0x0A);
  EXPECT_EQ(u.value, (RegisterValue{RegisterType::U32, 0.0f, 3}));
  const RegisterReply f = decode_register_reply(std_frame(0x11, unhex("01 00 33 51 00 00 80 3F")));
  EXPECT_EQ(f.rid, 0x51);
  EXPECT_EQ(f.value, (RegisterValue{RegisterType::F32, 1.0f, 0}));
  const RegisterReply n = decode_register_reply(std_frame(0x11, unhex("01 00 33 15 00 00 48 C1")));
  EXPECT_EQ(n.value, (RegisterValue{RegisterType::F32, -12.5f, 0}));
}

// Only low nibbles are compared, so byte 0x13 matches motor 0x03 and 0x13 but not 0x04. With dlc 0
// there is no byte to compare, so the frame is not claimed.
TEST(DamiaoProtocol, StateFramesClaimTheirMotorByTheLowNibbleOfByteZero) {
  EXPECT_TRUE(carries_motor_nibble(std_frame(0x11, unhex("13 80 00 80 08 00 28 2D")), 0x03));
  EXPECT_TRUE(carries_motor_nibble(std_frame(0x11, unhex("13 80 00 80 08 00 28 2D")), 0x13));
  EXPECT_FALSE(carries_motor_nibble(std_frame(0x11, unhex("13 80 00 80 08 00 28 2D")), 0x04));
  motor_core::CanFrame empty = std_frame(0x11, unhex("13"));
  empty.dlc = 0;
  EXPECT_FALSE(carries_motor_nibble(empty, 0x03));
}

// The two default feedback IDs side by side: they agree only for motors 0x01..0x0F.
TEST(DamiaoProtocol, DefaultFeedbackIdsOfTheMultiMotorReadAndOfTheScan) {
  struct Case {
    uint16_t motor_id;
    uint16_t state_many;  // low nibble | 0x10
    uint16_t scan_hint;   // + 0x10, held at 0xFFFF
  };
  constexpr Case kCases[] = {
      {0x0000, 0x0010, 0x0010}, {0x0001, 0x0011, 0x0011}, {0x0007, 0x0017, 0x0017}, {0x000F, 0x001F, 0x001F},
      {0x0010, 0x0010, 0x0020}, {0x0011, 0x0011, 0x0021}, {0x0021, 0x0011, 0x0031}, {0x007F, 0x001F, 0x008F},
      {0x07FF, 0x001F, 0x080F}, {0xFFEF, 0x001F, 0xFFFF}, {0xFFF0, 0x0010, 0xFFFF}, {0xFFFF, 0x001F, 0xFFFF},
  };
  // For motor 0x21, the multi-motor rule gives 0x11 while the scan gives 0x31. For 0xFFF0, adding
  // 0x10 would carry past 16 bits, so the scan id is held at 0xFFFF.
  for (const auto& c : kCases) {
    EXPECT_EQ(state_many_feedback_id(c.motor_id), c.state_many) << std::hex << c.motor_id;
    EXPECT_EQ(scan_hint_feedback_id(c.motor_id), c.scan_hint) << std::hex << c.motor_id;
  }
}

}  // namespace
}  // namespace motor_vendor_damiao
