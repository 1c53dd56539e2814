// Command line: values, errors, help/version positions and the per-vendor defaults.
#include <gtest/gtest.h>

#include "quillomarin/version.hpp"
#include "tessiva/args.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva {
namespace {

// Copies the braced list into a vector so each test can pass its arguments inline.
ParsedArgs parse(std::initializer_list<std::string> args) {
  const std::vector<std::string> v(args);
  return parse_args(v);
}

// With no arguments every field takes the damiao default, and target() carries the same values
// into a Target in field order.
TEST(ParseArgs, DefaultsWithoutArguments) {
  const auto r = parse({});
  const auto& cfg = std::get<ServerConfig>(r);
  EXPECT_EQ(cfg.bind, "127.0.0.1:9002");
  EXPECT_EQ(cfg.vendor, Vendor::Damiao);
  EXPECT_EQ(cfg.transport, Transport::Auto);
  EXPECT_EQ(cfg.channel, "can0");
  EXPECT_EQ(cfg.serial_port, "/dev/ttyACM0");
  EXPECT_EQ(cfg.serial_baud, 921600u);
  EXPECT_EQ(cfg.model, "auto");
  EXPECT_EQ(cfg.motor_id, 1);
  EXPECT_EQ(cfg.feedback_id, 0x11);
  EXPECT_EQ(cfg.dt_ms, 20u);
  const Target t = cfg.target();
  EXPECT_EQ(t, (Target{Vendor::Damiao, Transport::Auto, "can0", "/dev/ttyACM0", 921600, "auto", 1, 0x11}));
}

TEST(ParseArgs, EveryOptionIsStored) {
  // Vendor and transport names are matched without regard to case, a leading plus is accepted on
  // the baud, motor-id takes a lowercase 0x prefix (0x7F gives 127), and dt-ms accepts the full
  // 64-bit range.
  const auto r = parse({"--bind", "127.0.0.1:1", "--vendor", "HexFellow", "--transport", "SocketCANFD", "--channel",
                        "vcan1", "--serial-port", "/dev/ttyUSB3", "--serial-baud", "+115200", "--model", "hexfellow",
                        "--motor-id", "0x7F", "--feedback-id", "300", "--dt-ms", "18446744073709551615"});
  const auto& cfg = std::get<ServerConfig>(r);
  EXPECT_EQ(cfg.bind, "127.0.0.1:1");
  EXPECT_EQ(cfg.vendor, Vendor::Hexfellow);
  EXPECT_EQ(cfg.transport, Transport::SocketCanFd);
  EXPECT_EQ(cfg.channel, "vcan1");
  EXPECT_EQ(cfg.serial_port, "/dev/ttyUSB3");
  EXPECT_EQ(cfg.serial_baud, 115200u);
  EXPECT_EQ(cfg.model, "hexfellow");
  EXPECT_EQ(cfg.motor_id, 0x7F);
  EXPECT_EQ(cfg.feedback_id, 300);
  EXPECT_EQ(cfg.dt_ms, UINT64_MAX);
}

// Each row fails at its first problem; a lone option with no value reports the missing value
// before its name is checked, so "--foo" alone gives "missing value" while "--foo 1" gives
// "unknown arg".
TEST(ParseArgs, ErrorTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The "-V" row shows that a value after an unknown option is not read as a version request, and
  // "+0" parses as zero before the one-millisecond minimum rejects it.
  const Case cases[] = {
      {{"--dt-ms"}, "missing value for --dt-ms"},
      {{"--foo"}, "missing value for --foo"},
      {{"--foo", "1"}, "unknown arg: --foo"},
      {{"--foo", "-V"}, "unknown arg: --foo"},
      {{"--BIND", "x"}, "unknown arg: --BIND"},
      {{"bind", "x"}, "unknown arg: bind"},
      {{"--dt-ms", "-5"}, "invalid --dt-ms: invalid digit found in string"},
      {{"--dt-ms", ""}, "invalid --dt-ms: cannot parse integer from empty string"},
      {{"--dt-ms", "0x10"}, "invalid --dt-ms: invalid digit found in string"},
      {{"--dt-ms", "18446744073709551616"}, "invalid --dt-ms: number too large to fit in target type"},
      {{"--dt-ms", "0"}, "invalid --dt-ms: the tick period must be at least 1 millisecond"},
      {{"--dt-ms", "+0"}, "invalid --dt-ms: the tick period must be at least 1 millisecond"},
      {{"--serial-baud", "4294967296"}, "invalid --serial-baud: number too large to fit in target type"},
      {{"--serial-baud", " 1"}, "invalid --serial-baud: invalid digit found in string"},
      {{"--motor-id", "0X10"}, "invalid integer 0X10: invalid digit found in string"},
      {{"--motor-id", "65536"}, "invalid integer 65536: number too large to fit in target type"},
      {{"--feedback-id", "0x"}, "invalid integer 0x: cannot parse integer from empty string"},
      {{"--vendor", "Foo"}, "unsupported vendor: Foo"},
      {{"--vendor", "--help"}, "unsupported vendor: --help"},
      {{"--transport", "dm_serial"}, "unsupported transport: dm_serial"},
      // The walk stops at the first failure: the later unknown option is never looked at.
      {{"--dt-ms", "x", "--foo", "1"}, "invalid --dt-ms: invalid digit found in string"},
      {{"--bind", "127.0.0.1:1", "--foo", "1", "--dt-ms", "x"}, "unknown arg: --foo"},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the first argument; an empty argument list would get an empty
    // label.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
    const auto r = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgError>(r));
    EXPECT_EQ(std::get<ArgError>(r).text, c.error);
  }
}

// Help or version in an option position ends the parse at once, so a later unknown option such as
// "--foo" is never reported, while options before it are parsed normally.
TEST(ParseArgs, HelpAndVersionOnlyAtOptionPositions) {
  struct Case {
    std::vector<std::string> args;
    std::string_view output;
  };
  const Case cases[] = {
      {{"-h"}, kUsageText},
      {{"--help"}, kUsageText},
      {{"-V"}, kVersionLine},
      {{"--version"}, kVersionLine},
      {{"--bind", "127.0.0.1:9002", "-h"}, kUsageText},
      {{"--dt-ms", "5", "--version", "--foo"}, kVersionLine},
      {{"-h", "--foo"}, kUsageText},
  };
  for (const auto& c : cases) {
    const auto r = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<ExitWith>(r));
    EXPECT_EQ(std::get<ExitWith>(r).output, c.output);
  }
  // As a value, "--help" is just text.
  const auto r = parse({"--model", "--help"});
  EXPECT_EQ(std::get<ServerConfig>(r).model, "--help");
  // The version line is the program name, the version macro and a trailing newline.
  EXPECT_EQ(kVersionLine, "tessiva " QUILLOMARIN_VERSION "\n");
  EXPECT_TRUE(kUsageText.starts_with("tessiva\nUsage:\ntessiva --bind 127.0.0.1:9002\n\nRouter mode"));
  EXPECT_TRUE(kUsageText.ends_with("connect the UI to ws://127.0.0.1:9002.\n\n"));
}

// Each row checks the model and feedback ID that the vendor's defaults leave behind.
TEST(ParseArgs, PerVendorDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string model;
    std::uint16_t feedback_id;
  };
  // For robstride, "4340" and "4340P" become "rs-00" but lowercase "4340p" is kept; a feedback ID
  // of 0x11, also written as 17, is replaced with 0xFD, while 0x12 stays.
  const Case cases[] = {
      {{"--vendor", "robstride"}, "auto", 0xFD},
      {{"--vendor", "robstride", "--model", "4340"}, "rs-00", 0xFD},
      {{"--vendor", "robstride", "--model", "4340P"}, "rs-00", 0xFD},
      {{"--vendor", "robstride", "--model", "4340p"}, "4340p", 0xFD},
      {{"--vendor", "robstride", "--feedback-id", "0x11"}, "auto", 0xFD},
      {{"--vendor", "robstride", "--feedback-id", "17"}, "auto", 0xFD},
      {{"--vendor", "robstride", "--feedback-id", "0x12"}, "auto", 0x12},
      {{"--vendor", "myactuator", "--model", "4340P"}, "X8", 0x241},
      {{"--vendor", "hexfellow", "--model", "4340"}, "hexfellow", 0},
      {{"--vendor", "hightorque", "--model", "4340"}, "hightorque", 1},
      {{"--vendor", "damiao", "--model", "4340"}, "4340", 0x11},
      // Applied once, by the final vendor.
      {{"--vendor", "robstride", "--vendor", "damiao", "--model", "4340"}, "4340", 0x11},
      {{"--model", "4340", "--vendor", "damiao", "--vendor", "MyActuator"}, "X8", 0x241},
  };
  // MyActuator forces "X8" and 0x241, hexfellow forces "hexfellow" and 0, hightorque forces
  // "hightorque" and 1, and damiao keeps the model it was given.
  for (const auto& c : cases) {
    const auto r = parse_args(c.args);
    const auto& cfg = std::get<ServerConfig>(r);
    EXPECT_EQ(cfg.model, c.model);
    EXPECT_EQ(cfg.feedback_id, c.feedback_id);
    // None of these rows changes motor_id, so it stays at its default of 1.
    EXPECT_EQ(cfg.motor_id, 1);
  }
}

// Each repeat of an option overwrites the stored value, so the last one given is kept.
TEST(ParseArgs, LaterOccurrenceWins) {
  const auto r = parse({"--bind", "127.0.0.1:1", "--bind", "127.0.0.1:2"});
  EXPECT_EQ(std::get<ServerConfig>(r).bind, "127.0.0.1:2");
}

}  // namespace
}  // namespace tessiva
