// Byte layouts of the HighTorque frames, checked against hand-written wire vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "test_support/sim_bus.hpp"

namespace motor_vendor_hightorque {
namespace {

using test_support::describe;
using test_support::ext_frame;
using test_support::hex;
using test_support::std_frame;
using test_support::unhex;

constexpr float kPi = 3.14159265f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The frame as it travels: identifier, the counted bytes, and all eight bytes (the ones past the
// DLC must be zero).
void expect_wire(const CanFrame& f, std::string_view want, const std::string& what) {
  EXPECT_EQ(describe(f), want) << what;
  EXPECT_TRUE(f.is_extended) << what;
  EXPECT_FALSE(f.is_rx) << what;
  for (std::size_t i = f.dlc; i < f.data.size(); ++i) EXPECT_EQ(f.data[i], 0) << what << " byte " << i;
}

TEST(HightorqueProtocol, MitFrameCarriesVelocityTorquePosition) {
  struct Case {
    uint16_t motor_id;
    float pos, vel, tau;
    std::string_view wire;
  };
  const Case kCases[] = {
      // velocity -4000, torque 150, position 5000
      {1, kPi, -2 * kPi, 1.5f, "x00008001#07 35 60 F0 96 00 88 13"},
      {1, 4 * kPi, 0, 0, "x00008001#07 35 00 00 00 00 20 4E"},  // position 20000
      {1, 100, 0, 0, "x00008001#07 35 00 00 00 00 FF 7F"},  // position limited to 32767
      {1, -100, 0, 0, "x00008001#07 35 00 00 00 00 00 80"},  // and to -32768
      {1, 0, 0, -400, "x00008001#07 35 00 00 00 80 00 00"},  // torque limited to -32768
      {1, 0, 0, 400, "x00008001#07 35 00 00 FF 7F 00 00"},
      {1, 0, 100, 0, "x00008001#07 35 FF 7F 00 00 00 00"},  // velocity limited
      {1, 0, -100, 0, "x00008001#07 35 00 80 00 00 00 00"},
      {1, kNaN, kNaN, kNaN, "x00008001#07 35 00 00 00 00 00 00"},
      {1, kInf, -kInf, kInf, "x00008001#07 35 00 80 FF 7F FF 7F"},
      {0x7F, 0, 0, 0, "x0000807F#07 35 00 00 00 00 00 00"},
      {0x1234, 0, 0, 0, "x00009234#07 35 00 00 00 00 00 00"},  // 16-bit OR, no range check
  };
  for (const auto& c : kCases) {
    const std::string what = "mit(" + std::to_string(c.pos) + ", " + std::to_string(c.vel) + ", tau " +
                             std::to_string(c.tau) + ") id " + std::to_string(c.motor_id);
    expect_wire(encode_mit(c.motor_id, c.pos, c.vel, c.tau), c.wire, what);
  }
}

TEST(HightorqueProtocol, CodesAreSinglePrecisionRoundedHalfAwayFromZero) {
  struct Case {
    float value;
    int16_t position, velocity, torque;
  };
  const Case kCases[] = {
      {0, 0, 0, 0},
      {kPi, 5000, 2000, 314},
      // pos / 2pi * 10000 is 1745.5 in single precision (double gives just below: 1745)
      {1.09673f, 1746, 698, 110},
      {-1.09673f, -1746, -698, -110},
      // 56.4999962 in single precision (double rounds to 57)
      {0.0354999974f, 56, 23, 4},
      // velocity: 169.499985 in single precision (double gives 170)
      {0.266249985f, 424, 169, 27},
      {-0.266249985f, -424, -169, -27},
      {0.125f, 199, 80, 13},    // torque 12.5 -> 13
      {-0.125f, -199, -80, -13},
      {0.505f, 804, 321, 51},   // torque 50.5 in single precision -> 51 (double: 50)
      {327.675f, 32767, 32767, 32767},
      {-327.685f, -32768, -32768, -32768},
      {kNaN, 0, 0, 0},
      {kInf, 32767, 32767, 32767},
      {-kInf, -32768, -32768, -32768},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(position_code(c.value), c.position) << c.value;
    EXPECT_EQ(velocity_code(c.value), c.velocity) << c.value;
    EXPECT_EQ(torque_code(c.value), c.torque) << c.value;
  }
}

TEST(HightorqueProtocol, PositionVelocityAndVelocityFramesFillUnsetFieldsWith8000) {
  struct Case {
    CanFrame frame;
    std::string_view wire;
  };
  const Case kCases[] = {
      {encode_pos_vel(1, 0, 0), "x00008001#07 35 00 00 00 80 00 00"},
      {encode_pos_vel(1, kPi, -2 * kPi), "x00008001#07 35 60 F0 00 80 88 13"},
      {encode_pos_vel(3, 1.09673f, 0.266249985f), "x00008003#07 35 A9 00 00 80 D2 06"},
      {encode_pos_vel(1, -100, 100), "x00008001#07 35 FF 7F 00 80 00 80"},
      {encode_vel(1, 2 * kPi), "x00008001#07 07 00 80 A0 0F 00 80"},
      {encode_vel(1, -0.266249985f), "x00008001#07 07 00 80 57 FF 00 80"},
      {encode_vel(1, kNaN), "x00008001#07 07 00 80 00 00 00 80"},
      {encode_vel(2, -1000), "x00008002#07 07 00 80 00 80 00 80"},
  };
  for (const auto& c : kCases) expect_wire(c.frame, c.wire, std::string(c.wire));
}

// The server's velocity frame ends 00 00 where encode_vel's ends with the unset marker 00 80.
TEST(HightorqueProtocol, ServerVelocityFrameEndsWithZeroNotTheUnsetMarker) {
  struct Case {
    CanFrame frame;
    std::string_view wire;
  };
  const Case kCases[] = {
      // velocity 2pi rad/s = 1 turn/s = code 4000 (0x0FA0)
      {encode_vel_zero_end(1, 6.2831853f), "x00008001#07 07 00 80 A0 0F 00 00"},
      {encode_vel_zero_end(0x7F, -6.2831853f), "x0000807F#07 07 00 80 60 F0 00 00"},
      {encode_vel_zero_end(1, 1.0f), "x00008001#07 07 00 80 7D 02 00 00"},  // 637
      {encode_vel_zero_end(2, kNaN), "x00008002#07 07 00 80 00 00 00 00"},
      {encode_vel_zero_end(2, -1000), "x00008002#07 07 00 80 00 80 00 00"},
  };
  for (const auto& c : kCases) expect_wire(c.frame, c.wire, std::string(c.wire));
}

TEST(HightorqueProtocol, FixedFramesHaveTheirOwnLengths) {
  struct Case {
    CanFrame frame;
    std::string_view wire;
  };
  const Case kCases[] = {
      {encode_status_request(1), "x00008001#17 01 00 00 00 00 00 00"},
      {encode_stop(1), "x00008001#01 00 00"},
      {encode_store_parameters(1), "x00008001#05 B3 02 00 00"},
      {encode_set_zero(1), "x00008001#40 01 04 64 20 63 0A"},
      {encode_stop(0x7F), "x0000807F#01 00 00"},
      {encode_set_zero(0xFFFF), "x0000FFFF#40 01 04 64 20 63 0A"},
  };
  for (const auto& c : kCases) expect_wire(c.frame, c.wire, std::string(c.wire));
}

TEST(HightorqueProtocol, SourceIdShiftsOnlyStandardIdsWithAZeroLowByte) {
  struct Case {
    CanFrame frame;
    uint8_t source;
  };
  const std::vector<uint8_t> reply = unhex("27 01 00 00 00 00 00 00");
  const Case kCases[] = {
      {ext_frame(0x8001, reply), 1},
      {std_frame(0x100, reply), 1},   // id in the high byte
      {std_frame(0x001, reply), 1},
      {std_frame(0x101, reply), 1},   // low byte set: taken as is, low 7 bits
      {std_frame(0x181, reply), 1},
      {std_frame(0x7F0, reply), 0x70},  // low byte F0: 0x7F0 & 0x7F
      {std_frame(0x700, reply), 7},
      {ext_frame(0x100, reply), 0},   // extended ids are never shifted
      {ext_frame(0x807F, reply), 0x7F},
      {ext_frame(0x8081, reply), 1},  // only 7 bits: 0x81 reads as 1
      {std_frame(0x000, reply), 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(source_id(c.frame), c.source) << describe(c.frame);
}

// The server's status wait keeps 11 bits where source_id keeps 7.
TEST(HightorqueProtocol, WideSourceIdKeepsElevenBitsOnTheDirectPath) {
  struct Case {
    CanFrame frame;
    uint16_t source;
  };
  const Case kCases[] = {
      {ext_frame(0x8001, {0x27, 0x01}), 1},
      {std_frame(0x100, {0x27, 0x01}), 1},
      {std_frame(0x101, {0x27, 0x01}), 0x101},
      {std_frame(0x181, {0x27, 0x01}), 0x181},
      {ext_frame(0x8081, {0x27, 0x01}), 0x081},  // source_id reads 1
      {ext_frame(0x100, {0x27, 0x01}), 0x100},   // extended ids are never shifted
      {ext_frame(0x1FFFFFFF, {0x27, 0x01}), 0x7FF},
      {std_frame(0x7F0, {0x27, 0x01}), 0x7F0},
      {std_frame(0x700, {0x27, 0x01}), 7},
      {std_frame(0x000, {0x27, 0x01}), 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(wide_source_id(c.frame), c.source) << describe(c.frame);
}

// The header and length test alone, and the three codes as received, for any sender.
TEST(HightorqueProtocol, StatusReplyCodesAreTheRawLittleEndianFields) {
  struct Case {
    CanFrame frame;
    bool reply;
    StatusCodes codes;
  };
  CanFrame short_reply = ext_frame(0x8001, unhex("27 01 88 13 60 F0 96 00"));
  short_reply.dlc = 7;
  const Case kCases[] = {
      {ext_frame(0x8001, unhex("27 01 88 13 60 F0 96 00")), true, {5000, -4000, 150}},
      {ext_frame(0x8081, unhex("27 01 88 13 60 F0 96 00")), true, {5000, -4000, 150}},
      {std_frame(0x181, unhex("27 01 FF 7F 00 80 01 80")), true, {32767, -32768, -32767}},
      {short_reply, false, {5000, -4000, 150}},
      {ext_frame(0x8001, unhex("27 02 88 13 60 F0 96 00")), false, {5000, -4000, 150}},
      {ext_frame(0x8001, unhex("17 01 00 00 00 00 00 00")), false, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_status_reply(c.frame), c.reply) << describe(c.frame);
    EXPECT_EQ(status_codes(c.frame), c.codes) << describe(c.frame);
  }
}

TEST(HightorqueProtocol, StatusReplyMatchesOnHeaderLengthAndSourceId) {
  struct Case {
    CanFrame frame;
    uint16_t motor_id;
    bool match;
  };
  const std::vector<uint8_t> reply = unhex("27 01 88 13 60 F0 96 00");
  CanFrame short_reply = ext_frame(0x8001, reply);
  short_reply.dlc = 7;
  CanFrame long_dlc = ext_frame(0x8001, reply);
  long_dlc.dlc = 15;  // a transport limits it, but a longer count is still "at least 8"
  const Case kCases[] = {
      {ext_frame(0x8001, reply), 1, true},
      {std_frame(0x100, reply), 1, true},
      {std_frame(0x001, reply), 1, true},
      {ext_frame(0x8001, reply), 2, false},
      {short_reply, 1, false},
      {long_dlc, 1, true},
      {ext_frame(0x8001, unhex("27 02 88 13 60 F0 96 00")), 1, false},
      {ext_frame(0x8001, unhex("17 01 00 00 00 00 00 00")), 1, false},  // our own request
      {ext_frame(0x8001, unhex("07 35 60 F0 96 00 88 13")), 1, false},
      {ext_frame(0x8081, reply), 0x81, false},  // ids above 127 never match
      {ext_frame(0x8081, reply), 1, true},
      {ext_frame(0x8080, reply), 0x80, false},
      {ext_frame(0x8080, reply), 0, true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(is_status_reply_from(c.frame, c.motor_id), c.match) << describe(c.frame) << " motor " << c.motor_id;
}

TEST(HightorqueProtocol, StatusReplyDecodesToRadiansAndTorque) {
  struct Case {
    CanFrame frame;
    float position, velocity, torque;
    uint8_t motor_id;
  };
  const Case kCases[] = {
      {ext_frame(0x8001, unhex("27 01 88 13 60 F0 96 00")), kPi, -2 * kPi, 1.5f, 1},
      {std_frame(0x100, unhex("27 01 88 13 60 F0 96 00")), kPi, -2 * kPi, 1.5f, 1},
      {std_frame(0x005, unhex("27 01 00 00 00 00 00 00")), 0, 0, 0, 5},
      {ext_frame(0x807F, unhex("27 01 FF 7F 00 80 00 80")), 20.5881138f, -51.471859f, -327.68f, 0x7F},
      {ext_frame(0x8002, unhex("27 01 00 80 FF 7F FF 7F")), -20.5887413f, 51.4702873f, 327.67f, 2},
  };
  for (const auto& c : kCases) {
    const HightorqueFeedbackState s = decode_status(c.frame);
    EXPECT_EQ(s.arbitration_id, c.frame.arbitration_id) << describe(c.frame);
    EXPECT_FLOAT_EQ(s.position, c.position) << describe(c.frame);
    EXPECT_FLOAT_EQ(s.velocity, c.velocity) << describe(c.frame);
    EXPECT_FLOAT_EQ(s.torque, c.torque) << describe(c.frame);
    EXPECT_EQ(s.motor_id, c.motor_id) << describe(c.frame);
    EXPECT_EQ(s.temperature, 0.0f);
    EXPECT_EQ(s.temperature2, 0.0f);
    EXPECT_EQ(s.status_code, 0);
  }
}

// The server divides the torque code by 100, the library multiplies it by 0.01: the same value
// to the eye, a different float for about half of all codes, so each front end keeps its own.
TEST(HightorqueProtocol, TorqueByDivisionAndByTheUnitDifferInTheLastBit) {
  struct Case {
    int16_t code;
    float by_unit, by_division;
  };
  const Case kCases[] = {
      {0, 0.0f, 0.0f},
      {150, 1.5f, 1.5f},
      {250, 2.5f, 2.5f},
      {1, 0.00999999978f, 0.00999999978f},
      {10, 0.099999994f, 0.100000001f},
      {5, 0.049999997f, 0.0500000007f},
      {-32767, -327.669983f, -327.670013f},
      {32767, 327.669983f, 327.670013f},
      {-32768, -327.679993f, -327.679993f},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(torque_from_code(c.code), c.by_unit) << c.code;
    EXPECT_EQ(torque_from_code_by_division(c.code), c.by_division) << c.code;
  }
}

TEST(HightorqueProtocol, EncodedCommandsDecodeBackThroughTheReplyUnits) {
  // A motor reports position in the unit it was commanded in: a round trip through the codes
  // loses at most half a unit.
  for (float pos : {-20.0f, -kPi, -0.001f, 0.0f, 0.5f, kPi, 19.9f}) {
    const float back = position_from_code(position_code(pos));
    EXPECT_NEAR(back, pos, 0.5f * 0.0001f * 6.2831855f + 1e-6f) << pos;
  }
  for (float vel : {-50.0f, -1.0f, 0.0f, 0.3f, 50.0f}) {
    const float back = velocity_from_code(velocity_code(vel));
    EXPECT_NEAR(back, vel, 0.5f * 0.00025f * 6.2831855f + 1e-5f) << vel;
  }
}

}  // namespace
}  // namespace motor_vendor_hightorque
