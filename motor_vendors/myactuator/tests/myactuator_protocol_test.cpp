// Byte layouts of the MyActuator frames, checked against hand-written wire vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "motor_vendors/myactuator/myactuator_protocol.hpp"
#include "test_support/sim_bus.hpp"

namespace motor_vendor_myactuator {
namespace {

using test_support::describe;
using test_support::std_frame;
using test_support::unhex;

// Non-finite inputs for the saturation cases: NaN encodes as 0, infinities as the nearest field
// limit.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MyActuatorProtocol, SimpleCommandsAreTheCodeThenZeros) {
  struct Case {
    uint16_t motor_id;
    uint8_t code;
    std::string_view wire;
  };
  // Each frame goes to 0x140 plus the motor id (1 gives 0x141, 32 gives 0x160, 7 gives 0x147),
  // with the command code first and seven zero bytes.
  constexpr Case kCases[] = {
      {1, kCmdReleaseBrake, "141#77 00 00 00 00 00 00 00"},
      {1, kCmdShutdown, "141#80 00 00 00 00 00 00 00"},
      {2, kCmdStop, "142#81 00 00 00 00 00 00 00"},
      {32, kCmdReadStatus, "160#9C 00 00 00 00 00 00 00"},
      {7, kCmdReadControlMode, "147#70 00 00 00 00 00 00 00"},
      {7, kCmdReadVersionDate, "147#B2 00 00 00 00 00 00 00"},
      {7, kCmdReadMultiTurnAngle, "147#92 00 00 00 00 00 00 00"},
      {7, kCmdSetZeroHere, "147#64 00 00 00 00 00 00 00"},
  };
  for (const auto& c : kCases) {
    const CanFrame f = encode_simple(c.motor_id, c.code);
    EXPECT_EQ(describe(f), c.wire);
    // Commands are standard-id frames and are not marked as received.
    EXPECT_FALSE(f.is_extended);
    EXPECT_FALSE(f.is_rx);
  }
}

TEST(MyActuatorProtocol, CurrentSetpointScalesInSinglePrecisionAndSaturates) {
  struct Case {
    float amperes;
    std::string_view wire;
  };
  // The current goes out in hundredths of an ampere as a signed 16-bit count, scaled in float and
  // rounded half away from zero; past the field it saturates, and NaN gives 0.
  const Case kCases[] = {
      {1.234f, "141#A1 00 00 00 7B 00 00 00"},    // 123
      {0.125f, "141#A1 00 00 00 0D 00 00 00"},    // 12.5 -> 13, halves away from zero
      {-0.125f, "141#A1 00 00 00 F3 FF 00 00"},   // -12.5 -> -13
      {0.505f, "141#A1 00 00 00 33 00 00 00"},    // 50.5 in single precision -> 51 (double gives 50)
      {400.0f, "141#A1 00 00 00 FF 7F 00 00"},    // limited to 32767
      {-400.0f, "141#A1 00 00 00 00 80 00 00"},   // limited to -32768
      {327.675f, "141#A1 00 00 00 FF 7F 00 00"},  // just past the field
      {kInf, "141#A1 00 00 00 FF 7F 00 00"},
      {-kInf, "141#A1 00 00 00 00 80 00 00"},
      {kNaN, "141#A1 00 00 00 00 00 00 00"},
  };
  // 327.675 times 100 is 32767.5, which rounds to 32768 and is held at 32767.
  for (const auto& c : kCases)
    EXPECT_EQ(describe(encode_current_setpoint(1, c.amperes)), c.wire) << "amperes " << c.amperes;
}

TEST(MyActuatorProtocol, VelocitySetpointScalesInDoublePrecisionAndSaturates) {
  struct Case {
    float dps;
    std::string_view wire;
  };
  // Velocity goes out in hundredths of a degree per second as a signed 32-bit count, scaled in
  // double: 0.015f lies slightly below 0.015, so the product rounds down to 1.
  const Case kCases[] = {
      {-12.5f, "143#A2 00 00 00 1E FB FF FF"},   // -1250
      {360.0f, "143#A2 00 00 00 A0 8C 00 00"},   // 36000
      {0.015f, "143#A2 00 00 00 01 00 00 00"},   // 1.4999999 in double -> 1 (single would give 2)
      {0.125f, "143#A2 00 00 00 0D 00 00 00"},   // 12.5 -> 13
      {-0.125f, "143#A2 00 00 00 F3 FF FF FF"},  // -12.5 -> -13
      {1e30f, "143#A2 00 00 00 FF FF FF 7F"},
      {-1e30f, "143#A2 00 00 00 00 00 00 80"},
      {-kInf, "143#A2 00 00 00 00 00 00 80"},
      {kNaN, "143#A2 00 00 00 00 00 00 00"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(describe(encode_velocity_setpoint(3, c.dps)), c.wire) << "dps " << c.dps;
}

TEST(MyActuatorProtocol, PositionSetpointCarriesSpeedLimitAndPosition) {
  struct Case {
    float degrees, max_speed;
    std::string_view wire;
  };
  // The speed limit is an unsigned 16-bit count of whole degrees per second held between 0 and
  // 65535; the position is hundredths of a degree in 32 bits, scaled in double as velocity is; NaN
  // gives 0 in both fields and infinity the maximum of each.
  const Case kCases[] = {
      {90.0f, 500.0f, "141#A4 00 F4 01 28 23 00 00"},
      {90.0f, -5.0f, "141#A4 00 00 00 28 23 00 00"},     // negative speed limit gives 0
      {90.0f, 70000.0f, "141#A4 00 FF FF 28 23 00 00"},  // limited to 65535
      {90.0f, 2.5f, "141#A4 00 03 00 28 23 00 00"},      // rounded half away from zero
      {-90.0f, 2.4f, "141#A4 00 02 00 D8 DC FF FF"},     // -9000
      {0.015f, 1.0f, "141#A4 00 01 00 01 00 00 00"},     // double precision, as velocity
      {kNaN, kNaN, "141#A4 00 00 00 00 00 00 00"},
      {kInf, kInf, "141#A4 00 FF FF FF FF FF 7F"},
      {-1e30f, 1.0f, "141#A4 00 01 00 00 00 00 80"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(describe(encode_position_absolute_setpoint(1, c.degrees, c.max_speed)), c.wire)
        << "degrees " << c.degrees << " max_speed " << c.max_speed;
}

TEST(MyActuatorProtocol, ReplyIdIsTheFeedbackIdOrTheDefault) {
  struct Case {
    uint16_t motor_id, feedback_id, want;
  };
  // 0x240 plus the motor id, held at 0xFFFF: 0xFDBE gives 0xFFFE, 0xFDBF reaches 0xFFFF exactly
  // and 0xFFFF would pass it. Motor 0 gives 0x240, so no range check happens here; a nonzero
  // feedback id wins even for motor 0xFFFF.
  constexpr Case kCases[] = {
      {1, 0, 0x241},      {32, 0, 0x260},      {5, 0x300, 0x300}, {5, 0x245, 0x245},
      {0, 0, 0x240},      {0xFDBE, 0, 0xFFFE}, {0xFDBF, 0, 0xFFFF}, {0xFFFF, 0, 0xFFFF},  // held at 0xFFFF
      {0xFFFF, 1, 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(reply_id(c.motor_id, c.feedback_id), c.want) << c.motor_id << " " << c.feedback_id;
    // default_reply_id is the same computation without a feedback id, so only the zero cases are
    // compared.
    if (c.feedback_id == 0) {
      EXPECT_EQ(default_reply_id(c.motor_id), c.want) << c.motor_id;
    }
  }
}

// The server converts radians with 57.29578, the library with 57.295776: the same code for most
// inputs, one step apart for some, and each front end keeps its own bytes.
TEST(MyActuatorProtocol, EachFrontEndsDegreeFactorGivesItsOwnCodes) {
  // One radian under each factor gives the factor itself.
  EXPECT_EQ(degrees_from_radians(1.0f, DegreeFactor::Server), 57.29578f);
  EXPECT_EQ(degrees_from_radians(1.0f, DegreeFactor::Library), 57.295776f);
  struct Case {
    float radians;
    std::string_view server, library;
  };
  // Most inputs give the same count under both factors, 1.0 giving 5730; at 13.625 and 67.5 the
  // two products fall either side of a rounding boundary, and the negative case mirrors the
  // positive one.
  const Case kVelocity[] = {
      {1.0f, "141#A2 00 00 00 62 16 00 00", "141#A2 00 00 00 62 16 00 00"},      // 5730 both
      {13.625f, "141#A2 00 00 00 F2 30 01 00", "141#A2 00 00 00 F1 30 01 00"},   // 78066, 78065
      {-13.625f, "141#A2 00 00 00 0E CF FE FF", "141#A2 00 00 00 0F CF FE FF"},
      {67.5f, "141#A2 00 00 00 BB E6 05 00", "141#A2 00 00 00 BA E6 05 00"},
  };
  for (const auto& c : kVelocity) {
    EXPECT_EQ(describe(encode_velocity_setpoint(1, degrees_from_radians(c.radians, DegreeFactor::Server))), c.server)
        << c.radians;
    EXPECT_EQ(describe(encode_velocity_setpoint(1, degrees_from_radians(c.radians, DegreeFactor::Library))),
              c.library)
        << c.radians;
  }
  // The speed limit of a position move rounds in whole degrees per second: 53657.5 against
  // 53657.496 for 936.5 rad/s.
  const auto position = [](float radians, float limit, DegreeFactor f) {
    return describe(
        encode_position_absolute_setpoint(1, degrees_from_radians(radians, f), degrees_from_radians(limit, f)));
  };
  // 8.726646 rad/s is about 500 degrees per second under either factor, so only the position
  // differs, by the same one count as the velocity case.
  EXPECT_EQ(position(13.625f, 8.726646f, DegreeFactor::Server), "141#A4 00 F4 01 F2 30 01 00");
  EXPECT_EQ(position(13.625f, 8.726646f, DegreeFactor::Library), "141#A4 00 F4 01 F1 30 01 00");
  EXPECT_EQ(position(0.0f, 936.5f, DegreeFactor::Server), "141#A4 00 9A D1 00 00 00 00");
  EXPECT_EQ(position(0.0f, 936.5f, DegreeFactor::Library), "141#A4 00 99 D1 00 00 00 00");
}

TEST(MyActuatorProtocol, StatusReadsInRadiansTimesPiOver180) {
  MyActuatorFeedbackState s;
  s.angle = 180.0f;
  s.speed = -90.0f;
  // 180 degrees gives the float nearest pi, since the scaling is done in single precision.
  EXPECT_EQ(s.angle_rad(), 3.14159274f);
  EXPECT_EQ(s.speed_rad_s(), -1.57079637f);
  s.angle = 100.0f;
  s.speed = 300.0f;
  EXPECT_EQ(s.angle_rad(), 1.74532926f);
  EXPECT_EQ(s.speed_rad_s(), 5.23598766f);
}

// Same as the motor test's rx: a standard frame from hex text, marked as received.
CanFrame reply(uint32_t id, std::string_view bytes) {
  CanFrame f = std_frame(id, unhex(bytes));
  f.is_rx = true;
  return f;
}

TEST(MyActuatorProtocol, StatusRepliesDecode) {
  struct Case {
    std::string_view bytes;
    MyActuatorFeedbackState want;
  };
  // Raw current and angle scale by 0.01, speed stays whole, temperature is a signed byte; the last
  // cases reach the 16-bit limits, -32768 and 32767, and a temperature of -128.
  const Case kCases[] = {
      {"9C 19 64 00 2C 01 10 27", {0x241, 1.0f, 300.0f, 100.0f, 0x9C, 25}},
      {"9C F6 9C FF D4 FE F0 D8", {0x241, -1.0f, -300.0f, -100.0f, 0x9C, -10}},
      {"A1 1E 7B 00 00 00 00 00", {0x241, 123 * 0.01f, 0.0f, 0.0f, 0xA1, 30}},
      {"A2 1E 00 00 FF 7F 01 80", {0x241, 0.0f, 32767.0f, -32767 * 0.01f, 0xA2, 30}},
      {"A4 80 00 80 00 80 FF 7F", {0x241, -32768 * 0.01f, -32768.0f, 32767 * 0.01f, 0xA4, -128}},
  };
  for (const auto& c : kCases) {
    const auto got = decode_status(reply(0x241, c.bytes));
    ASSERT_TRUE(got.has_value()) << c.bytes;
    EXPECT_EQ(*got, c.want) << c.bytes;
  }
  // The identifier is carried as it came.
  EXPECT_EQ(decode_status(reply(0x300, "9C 00 00 00 00 00 00 00"))->arbitration_id, 0x300u);
}

TEST(MyActuatorProtocol, StatusScalingIsSinglePrecisionTimesHundredth) {
  // The raw count times the float 0.01: 10 gives 0.099999994, where dividing by 100 (or scaling
  // in double) gives 0.1.
  const auto got = decode_status(reply(0x241, "9C 00 0A 00 00 00 0A 00"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->current, 0.099999994f);
  EXPECT_EQ(got->angle, 0.099999994f);
  EXPECT_NE(got->current, 0.1f);
}

TEST(MyActuatorProtocol, OtherRepliesDecodeByTheirCode) {
  // The second case shows the bytes just after the code do not enter the date.
  EXPECT_EQ(decode_version_date(reply(0x241, "B2 00 00 00 AF 9B 34 01")), std::optional<uint32_t>(20224943u));
  EXPECT_EQ(decode_version_date(reply(0x241, "B2 FF FF FF 01 00 00 00")), std::optional<uint32_t>(1u));
  EXPECT_EQ(decode_control_mode(reply(0x241, "70 00 00 00 00 00 00 03")), std::optional<uint8_t>(3));
  // The mode comes from the final byte; nonzero bytes before it are ignored.
  EXPECT_EQ(decode_control_mode(reply(0x241, "70 01 02 03 04 05 06 00")), std::optional<uint8_t>(0));

  // Each decoder takes only its own code.
  for (std::string_view other : {"92 00 00 00 10 27 00 00", "77 00 00 00 00 00 00 00", "64 00 00 00 00 00 00 00"}) {
    EXPECT_FALSE(decode_status(reply(0x241, other))) << other;
    EXPECT_FALSE(decode_version_date(reply(0x241, other))) << other;
    EXPECT_FALSE(decode_control_mode(reply(0x241, other))) << other;
  }
  // Nor does a decoder accept another decoder's code.
  EXPECT_FALSE(decode_status(reply(0x241, "B2 00 00 00 00 00 00 00")));
  EXPECT_FALSE(decode_version_date(reply(0x241, "9C 00 00 00 00 00 00 00")));
  EXPECT_FALSE(decode_control_mode(reply(0x241, "9C 00 00 00 00 00 00 00")));
}

}  // namespace
}  // namespace motor_vendor_myactuator
