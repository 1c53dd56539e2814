// The register family in process: maintenance ops, Damiao registers and RobStride parameters on
// sessions over the simulated bus, with the exact frames and replies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva_tests/vendors/damiao.hpp"
#include "tessiva_tests/vendors/hexfellow.hpp"
#include "tessiva_tests/vendors/hightorque.hpp"
#include "tessiva_tests/vendors/myactuator.hpp"
#include "tessiva_tests/vendors/robstride.hpp"
#include "tessiva/vendors/robstride/param_ops.hpp"

namespace ops_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- refusals by vendor: nothing is sent ---

TEST(RegisterOps, VendorRefusalTexts) {
  // Each case is keyed only by the rig's vendor and the op name. The request built below carries
  // nothing but "op", so these refusals must be decided before any argument is read.
  struct Case {
    Vendor vendor;
    const char* op;
    const char* text;
  };
  // The texts come in three forms. One is an op the vendor lacks ("is not supported for"). One is
  // an op tied to a single vendor ("requires vendor="). The last is the register ops limited to
  // one vendor, whose text adds a pointer to the matching parameter op only for the vendor that
  // has such an op.
  const Case cases[] = {
      {Vendor::Hexfellow, "clear_error", "clear_error is not supported for hexfellow"},
      {Vendor::Hightorque, "clear_error", "clear_error is not supported for hightorque"},
      {Vendor::MyActuator, "clear_error", "clear_error is not supported for myactuator"},
      {Vendor::Hightorque, "ensure_mode", "ensure_mode is not supported for hightorque"},
      {Vendor::MyActuator, "ensure_mode", "ensure_mode is not supported for myactuator"},
      {Vendor::Damiao, "robstride_ping", "robstride_ping requires vendor=robstride"},
      {Vendor::MyActuator, "robstride_ping", "robstride_ping requires vendor=robstride"},
      {Vendor::Hexfellow, "store_parameters", "store_parameters is not supported for hexfellow"},
      {Vendor::Hightorque, "store_parameters", "store_parameters is not supported for hightorque"},
      {Vendor::MyActuator, "store_parameters", "store_parameters is not supported for myactuator"},
      {Vendor::Hexfellow, "set_zero_position", "set_zero_position is not supported for hexfellow"},
      {Vendor::Hightorque, "set_zero_position", "set_zero_position is not supported for hightorque"},
      {Vendor::Damiao, "set_active_report", "set_active_report is not supported for damiao"},
      {Vendor::Hexfellow, "set_active_report", "set_active_report is not supported for hexfellow"},
      {Vendor::Hightorque, "set_active_report", "set_active_report is not supported for hightorque"},
      {Vendor::MyActuator, "set_active_report", "set_active_report is not supported for myactuator"},
      {Vendor::Hexfellow, "set_can_timeout_ms", "set_can_timeout_ms is not supported for hexfellow"},
      {Vendor::Hightorque, "set_can_timeout_ms", "set_can_timeout_ms is not supported for hightorque"},
      {Vendor::MyActuator, "set_can_timeout_ms", "set_can_timeout_ms is not supported for myactuator"},
      {Vendor::Robstride, "get_register_u32", "get_register_u32 is damiao-only; use robstride_read_param"},
      {Vendor::Robstride, "get_register_f32", "get_register_f32 is damiao-only; use robstride_read_param"},
      {Vendor::Robstride, "write_register_u32", "write_register_u32 is damiao-only; use robstride_write_param"},
      {Vendor::Robstride, "write_register_f32", "write_register_f32 is damiao-only; use robstride_write_param"},
      {Vendor::Hexfellow, "get_register_u32", "get_register_u32 is damiao-only"},
      {Vendor::Hightorque, "get_register_f32", "get_register_f32 is damiao-only"},
      {Vendor::MyActuator, "write_register_u32", "write_register_u32 is damiao-only"},
      {Vendor::Hexfellow, "write_register_f32", "write_register_f32 is damiao-only"},
      {Vendor::Damiao, "robstride_read_param", "robstride_read_param requires vendor=robstride"},
      {Vendor::Hightorque, "robstride_write_param", "robstride_write_param requires vendor=robstride"},
  };
  // Each case gets a fresh rig, so sent() below holds only the frames from this one request.
  for (const auto& c : cases) {
    auto rig = rig_for(c.vendor);
    // The request holds only "op", so the expected text must come from the vendor and op alone.
    EXPECT_TRUE(fails_with(rig->run({{"op", c.op}}), c.text));
    // An empty send log shows the refusal is decided before any bus traffic.
    EXPECT_TRUE(rig->sent().empty()) << c.op;
  }
}

// For a session whose rig was built unbound, every op in the list answers "motor not connected"
// and sends nothing.
TEST(RegisterOps, EveryOpNeedsABoundMotor) {
  // The request adds a mode and a value so ops that read those fields still find one. The answer
  // must be the same for all fourteen ops.
  for (const char* op : {"clear_error", "ensure_mode", "robstride_ping", "request_feedback", "store_parameters",
                         "get_register_u32", "get_register_f32", "set_zero_position", "set_active_report",
                         "set_can_timeout_ms", "write_register_u32", "write_register_f32", "robstride_read_param",
                         "robstride_write_param"}) {
    // bind=false builds the rig without a motor attached to the session. A new rig per op keeps
    // the send logs apart.
    DamiaoRig rig(/*bind=*/false);
    EXPECT_TRUE(fails_with(rig.run({{"op", op}, {"mode", "mit"}, {"value", 1}}), "motor not connected"));
    EXPECT_TRUE(rig.sent().empty()) << op;
  }
}

// --- Damiao ---

TEST(DamiaoRegisters, SimpleOpsSendTheirFrame) {
  // request is sent as is, data is the expected reply payload, and frames is the exact ordered
  // send log, each entry written as the id, '#', then the data bytes in hex.
  struct Case {
    Json request;
    Json data;
    std::vector<std::string> frames;
  };
  // Multi-byte values go out little-endian. 50 ms times 20 steps per millisecond is 1000 = 0x03E8,
  // sent as E8 03. 300000000 ms gives 6000000000, past 4294967295, so it clamps to FF FF FF FF.
  // With no timeout_ms the op uses 1000 ms, so 20000 = 0x4E20 is sent as 20 4E. The f32 write of
  // -2 sends the float bits 0xC0000000 as 00 00 00 C0.
  const Case cases[] = {
      {{{"op", "clear_error"}}, {{"cleared", true}}, {"001#FF FF FF FF FF FF FF FB"}},
      {{{"op", "store_parameters"}}, {{"stored", true}}, {"7FF#01 00 AA 01 00 00 00 00"}},
      {{{"op", "request_feedback"}}, {{"requested", true}}, {"7FF#01 00 CC 00 00 00 00 00"}},
      {{{"op", "set_zero_position"}}, {{"zero_set", true}}, {"001#FF FF FF FF FF FF FF FE"}},
      // Register 9 counts 50 µs steps: 50 ms -> 1000; the product saturates at 32 bits.
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 50u}},
       {{"timeout_ms", 50}, {"reg9_value", 1000}},
       {"7FF#01 00 55 09 E8 03 00 00"}},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 300000000u}},
       {{"timeout_ms", 300000000}, {"reg9_value", 4294967295u}},
       {"7FF#01 00 55 09 FF FF FF FF"}},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 4294967295u}},
       {{"timeout_ms", 4294967295u}, {"reg9_value", 4294967295u}},
       {"7FF#01 00 55 09 FF FF FF FF"}},
      {{{"op", "set_can_timeout_ms"}}, {{"timeout_ms", 1000}, {"reg9_value", 20000}}, {"7FF#01 00 55 09 20 4E 00 00"}},
      // write_register_u32 without a value (or with null) writes 0.
      {{{"op", "write_register_u32"}, {"rid", 9u}}, {{"rid", 9}, {"value", 0}}, {"7FF#01 00 55 09 00 00 00 00"}},
      {{{"op", "write_register_u32"}, {"rid", 9u}, {"value", nullptr}}, {{"rid", 9}, {"value", 0}}, {"7FF#01 00 55 09 00 00 00 00"}},
      {{{"op", "write_register_u32"}, {"rid", "0x0A"}, {"value", 3u}},
       {{"rid", 10}, {"value", 3}},
       {"7FF#01 00 55 0A 03 00 00 00"}},
      {{{"op", "write_register_u32"}, {"rid", "0x09"}, {"value", 4294967295u}},
       {{"rid", 9}, {"value", 4294967295u}},
       {"7FF#01 00 55 09 FF FF FF FF"}},
      {{{"op", "write_register_f32"}, {"rid", 6u}}, {{"rid", 6}, {"value", 0.0}}, {"7FF#01 00 55 06 00 00 00 00"}},
      {{{"op", "write_register_f32"}, {"rid", "6"}, {"value", -2}}, {{"rid", 6}, {"value", -2.0}}, {"7FF#01 00 55 06 00 00 00 C0"}},
  };
  // A fresh rig per case keeps each send log separate.
  for (const auto& c : cases) {
    DamiaoRig rig;
    // ok_with compares the reply's data with the case. The dump names the failing request.
    EXPECT_TRUE(ok_with(rig.run(c.request), c.data)) << c.request.dump();
    // Comparing the whole vector also proves that no extra frame follows the expected ones.
    EXPECT_EQ(rig.sent(), c.frames) << c.request.dump();
  }
}

// Each request here is out of range or of the wrong JSON type for its field. A timeout must be a
// 32-bit integer: 4294967297 is 0x100000001, one past the range. A u32 value refuses even a whole
// double like 2.0. An f32 value must be a number within float range. A rid must fit one byte, so
// 262 and "0x10A" (266) are refused, while the reads below take such rids by their low byte.
TEST(DamiaoRegisters, WritesRefuseWhatTheyCannotWriteAsAsked) {
  // These once wrote something else (the low bits of a register or value, or 0 for a value of
  // the wrong type); now nothing is sent and the running command is kept.
  struct Case {
    Json request;
    std::string error;
  };
  // Text is read as an integer only for rid. "0x0A" is a valid rid in the u32 write, yet "3" as
  // its value and "50" as a timeout are refused as non-integers.
  const Case cases[] = {
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 0x100000001ull}},
       "invalid timeout_ms: 4294967297 is out of range 0..=4294967295"},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", -1}}, "invalid timeout_ms: -1 is out of range 0..=4294967295"},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", "50"}}, "invalid timeout_ms: expected an integer"},
      {{{"op", "write_register_u32"}, {"rid", "0x0A"}, {"value", 0x100000003ull}},
       "invalid value: 4294967299 is out of range 0..=4294967295"},
      {{{"op", "write_register_u32"}, {"rid", 10u}, {"value", 2.0}}, "invalid value: expected an integer"},
      {{{"op", "write_register_u32"}, {"rid", 10u}, {"value", "3"}}, "invalid value: expected an integer"},
      {{{"op", "write_register_f32"}, {"rid", 6u}, {"value", "1.5"}}, "invalid value: expected a number"},
      {{{"op", "write_register_f32"}, {"rid", 6u}, {"value", 1e39}},
       "invalid value: 1e39 is out of range -3.4028235e38..=3.4028235e38"},
      {{{"op", "write_register_f32"}, {"rid", 262u}, {"value", -2}}, "invalid rid: 262 is out of range 0..=255"},
      {{{"op", "write_register_u32"}, {"rid", "0x10A"}, {"value", 1u}}, "invalid rid: 266 is out of range 0..=255"},
      {{{"op", "write_register_u32"}, {"rid", "abc"}, {"value", 1u}},
       "invalid rid: invalid integer abc: invalid digit found in string"},
      {{{"op", "write_register_f32"}, {"rid", true}}, "invalid rid: expected an integer"},
  };
  for (const auto& c : cases) {
    DamiaoRig rig;
    // A running velocity command is put on the session first, so the last check can show that a
    // refused write leaves it in place.
    rig.session.active = ses::VelCommand{1.0f};
    EXPECT_TRUE(fails_with(rig.run(c.request), c.error)) << c.request.dump();
    EXPECT_TRUE(rig.sent().empty()) << c.request.dump();
    // has_value() still holding proves the refusal did not clear the session's active command.
    EXPECT_TRUE(rig.session.active.has_value()) << c.request.dump();
  }
}

// Unlike the writes, the register reads keep only the low byte of the rid and fall back to rid 0
// when the text does not parse. 277 is 0x115, so it reads rid 0x15 = 21, just like the text
// "0x15". Both "abc" and "0X07" read rid 0.
TEST(DamiaoRegisters, ReadsAddressTheLowByteOfTheRid) {
  struct Case {
    Json rid;
    const char* op;
    Json data;
  };
  // The values 12.5, 15.0 and 0x11 are what the simulated registers 21, 0 and 7 hold. A null value
  // marks the case that must fail instead.
  const Case cases[] = {
      {"0x15", "get_register_f32", {{"rid", 21}, {"value", 12.5}}},
      {277u, "get_register_f32", {{"rid", 21}, {"value", 12.5}}},
      {"abc", "get_register_f32", {{"rid", 0}, {"value", 15.0}}},
      {"7", "get_register_u32", {{"rid", 7}, {"value", 0x11}}},
      {"0X07", "get_register_u32", {{"rid", 0}, {"value", nullptr}}},  // upper-case prefix does not parse
  };
  for (const auto& c : cases) {
    DamiaoRig rig;
    // Answered at once; the time-out is room for a loaded machine.
    auto r = rig.run({{"op", c.op}, {"rid", c.rid}, {"timeout_ms", 5000u}});
    // A null expected value marks the case whose reply is an error rather than data.
    if (c.data["value"].is_null()) {
      // rid 0 holds a float: the u32 read is refused by the driver once the reply is in.
      EXPECT_TRUE(fails_with(r, "register 0 holds float, not u32"));
      // continue skips the data check, which would otherwise compare against the marker.
      continue;
    }
    EXPECT_TRUE(ok_with(r, c.data)) << c.rid.dump();
  }
}

// The simulated device answers at once. Success with a timeout of UINT64_MAX, or 2^62 for the mode
// op, therefore shows the count is not turned into a deadline that has already passed.
TEST(DamiaoRegisters, AnyTimeoutCountIsAWaitNotAnOverflow) {
  // A 64-bit millisecond count does not fit the clock's arithmetic; it must still mean "wait".
  DamiaoRig rig;
  EXPECT_TRUE(ok_with(rig.run({{"op", "get_register_f32"}, {"rid", 21u}, {"timeout_ms", UINT64_MAX}}),
                      {{"rid", 21}, {"value", 12.5}}));
  // ensure_mode reads the same timeout_ms field, so the same rule is checked on the mode op too.
  EXPECT_TRUE(ok_with(rig.run({{"op", "ensure_mode"}, {"mode", "mit"}, {"timeout_ms", 1ull << 62}}), {{"ensured", true}}));
}

// Three refusals come from the driver's own register table: 13 is read-only, 7 holds a uint32, and
// 40 is unknown. All come before a frame is sent. A silenced device then shows the read's timeout
// is honoured and named in the error.
TEST(DamiaoRegisters, DriverRefusalsAndTimeoutsAreTheReply) {
  DamiaoRig rig;
  EXPECT_TRUE(fails_with(rig.run({{"op", "write_register_u32"}, {"rid", 13u}}), "register 13 is read-only"));
  EXPECT_TRUE(fails_with(rig.run({{"op", "write_register_f32"}, {"rid", 7u}}), "register 7 expects uint32"));
  EXPECT_TRUE(fails_with(rig.run({{"op", "get_register_u32"}, {"rid", 40u}}), "unknown register rid 40"));
  // One check covers all three calls, since the rig's send log accumulates across them.
  EXPECT_TRUE(rig.sent().empty());
  // From here on the simulated device ignores requests, so only the timeout can end the read.
  rig.sim->set_silent(true);
  const auto t0 = Clock::now();
  EXPECT_TRUE(fails_with(rig.run({{"op", "get_register_f32"}, {"rid", 21u}, {"timeout_ms", 30u}}),
                         "register 21 not received within 30ms"));
  // The elapsed time must be at least the 30 ms asked for; the error text alone could not show the
  // op really waited.
  EXPECT_GE(Clock::now() - t0, 30ms);
}

// The driver refuses set_zero_position while the motor is enabled, and the refusal text asks for
// disable() first.
TEST(DamiaoRegisters, ZeroingAnEnabledMotorIsRefused) {
  DamiaoRig rig;
  // Enables the motor through the driver object the session holds, outside the op path.
  ASSERT_TRUE(rig.session.motor_as<std::shared_ptr<motor_vendor_damiao::DamiaoMotor>>()->get()->enable());
  // Clears the frames sent by enable(), so the empty-log check below concerns only the zeroing op.
  rig.hub->clear_log();
  EXPECT_TRUE(fails_with(rig.run({{"op", "set_zero_position"}}),
                         "motor 0x1 is not disabled; set_zero_position skipped. call disable() first"));
  EXPECT_TRUE(rig.sent().empty());
}

// The mode is parsed before any frame is sent. A mixed-case, dashed name like "Force-Pos" is
// accepted as 4. A number is taken as the register value when supported, so 2 writes 2 and 9 is
// refused. A missing mode has its own text.
TEST(DamiaoRegisters, EnsureModeParsesTheModeBeforeSending) {
  struct Case {
    Json mode;
    std::string error;  // empty: succeeds, writing register 10 with `written`
    std::uint32_t written;
  };
  const Case cases[] = {
      {"vel", "", 3},
      {"Force-Pos", "", 4},
      {2u, "", 2},
      {"bogus", "unsupported mode string: bogus", 0},
      {9u, "unsupported mode value: 9", 0},
      {nullptr, "missing mode (string or numeric)", 0},
  };
  for (const auto& c : cases) {
    DamiaoRig rig;
    // A null mode stands for leaving the field out, which is the missing-mode case.
    Json req{{"op", "ensure_mode"}};
    if (!c.mode.is_null()) req["mode"] = c.mode;
    auto r = rig.run(req);
    if (!c.error.empty()) {
      EXPECT_TRUE(fails_with(r, c.error));
      // An empty log shows the parse error comes before any bus traffic.
      EXPECT_TRUE(rig.sent().empty());
      continue;
    }
    EXPECT_TRUE(ok_with(r, {{"ensured", true}})) << req.dump();
    // Reads what the simulated device stored in register 10, to check the value actually written
    // and not just the reply.
    EXPECT_EQ(rig.sim->register_u32(10), c.written);
  }
}

// The mode is read before the bus is opened, but a mode the vendor refuses is still answered after
// every earlier refusal: the bus's open error, a missing motor, a vendor without ensure_mode.
TEST(EnsureMode, ABadModeIsAnsweredAfterTheEarlierRefusals) {
  // One bad-mode request is reused against each earlier refusal in turn.
  const Json bad{{"op", "ensure_mode"}, {"mode", "bogus"}};
  {
    // A bus that cannot be opened: the same answer as for a good mode.
    Target t = target_of(Vendor::Damiao);
    // A channel name the bus layer cannot open, so the op fails at opening the bus.
    t.channel = "nocan7";
    t.model = "4310";
    // A bare session built from the target with no rig, so the op has to open the bus itself.
    SessionCtx session(t);
    bool state_stream = false;
    tessiva::ops::ParamStream params;
    // Runs the op through the op table, building fresh OpArgs around the same session on each
    // call.
    const auto run = [&](const Json& request) {
      return tessiva::ops::run_op(tessiva::ops::find_op("ensure_mode"),
                                  tessiva::OpArgs{"ensure_mode", request, session, state_stream, params, 10});
    };
    // A valid mode gives the baseline answer: the bus open error.
    const OpResult good_reply = run({{"op", "ensure_mode"}, {"mode", "mit"}});
    ASSERT_FALSE(good_reply);
    EXPECT_TRUE(good_reply.error().starts_with("open bus failed: ")) << good_reply.error();
    const OpResult bad_reply = run(bad);
    ASSERT_FALSE(bad_reply);
    // The bad mode must give exactly the good mode's error, so the open failure wins over the
    // parse error even though the mode is read first.
    EXPECT_EQ(bad_reply.error(), good_reply.error());
    // A failed open must leave no controller on the session.
    EXPECT_FALSE(session.controller);
  }
  {
    // Without a motor, the missing motor is reported rather than the bad mode.
    DamiaoRig unbound(/*bind=*/false);
    EXPECT_TRUE(fails_with(unbound.run(bad), "motor not connected"));
  }
  // Vendors without the op report that instead of the bad mode, and send nothing.
  for (Vendor v : {Vendor::Hightorque, Vendor::MyActuator}) {
    auto rig = rig_for(v);
    EXPECT_TRUE(fails_with(rig->run(bad), "ensure_mode is not supported for " + std::string(vendor_name(v))));
    EXPECT_TRUE(rig->sent().empty());
  }
  // Only the two vendors that have the op reach the mode parse, each with its own error text.
  for (Vendor v : {Vendor::Damiao, Vendor::Robstride}) {
    auto rig = rig_for(v);
    EXPECT_TRUE(fails_with(rig->run(bad), v == Vendor::Damiao ? "unsupported mode string: bogus"
                                                                : "unsupported robstride mode string: bogus"));
    EXPECT_TRUE(rig->sent().empty());
  }
}

// --- HexFellow, MyActuator, HighTorque ---

TEST(OtherVendors, HexfellowEnsureModeNames) {
  // drive_mode is the value expected in the simulated device's object at (0x6060, 0). A value of 0
  // marks a mode the op must refuse.
  struct Case {
    Json mode;
    int drive_mode;  // 0: refused
  };
  // Names and numbers map to two drive values. "mit", "1" and 2 give 5. "POS-VEL", "pos_vel" and
  // "2" give 1, so both spellings are accepted. "vel" is refused.
  const Case cases[] = {{"mit", 5}, {"1", 5}, {2u, 5}, {"POS-VEL", 1}, {"pos_vel", 1}, {"2", 1}, {"vel", 0}};
  for (const auto& c : cases) {
    HexfellowRig rig;
    auto r = rig.run({{"op", "ensure_mode"}, {"mode", c.mode}});
    if (c.drive_mode == 0) {
      EXPECT_TRUE(fails_with(r, "hexfellow mode must be mit|pos_vel"));
      EXPECT_TRUE(rig.sent().empty());
      continue;
    }
    EXPECT_TRUE(ok_with(r, {{"ensured", true}})) << c.mode.dump();
    // Reads what the op wrote into the simulated object, to check the mapping and not just the
    // reply.
    EXPECT_EQ(rig.sim->value(0x6060, 0), static_cast<std::uint32_t>(c.drive_mode)) << c.mode.dump();
  }
}

// Two vendors send their own frames, one answers "requested" with no frame at all, and a
// mismatched controller is refused.
TEST(OtherVendors, FeedbackRequestsAndZeroing) {
  {
    MyActuatorRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "request_feedback"}}), {{"requested", true}}));
    EXPECT_TRUE(ok_with(rig.run({{"op", "set_zero_position"}}), {{"zero_set", true}}));
    // Both ops' frames are checked in order on one rig, since the log accumulates.
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"141#9C 00 00 00 00 00 00 00", "141#64 00 00 00 00 00 00 00"}));
  }
  {
    HightorqueRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "request_feedback"}}), {{"requested", true}}));
    EXPECT_EQ(rig.sent(), std::vector<std::string>{"x00008001#17 01 00 00 00 00 00 00"});
  }
  {
    HexfellowRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "request_feedback"}}), {{"requested", true}}));
    // This vendor's request succeeds without any frame on the bus.
    EXPECT_TRUE(rig.sent().empty());
  }
  {
    // A controller of another vendor than the motor: nothing to poll the motor's replies from.
    HightorqueRig rig;
    // A controller of the other driver type, on the same simulated hub, replaces the rig's own
    // controller.
    auto other = std::make_shared<motor_vendor_damiao::DamiaoController>(rig.hub->endpoint());
    rig.session.controller = ses::ControllerHandle(other);
    // The mismatch is reported as a missing motor, and no frame goes out.
    EXPECT_TRUE(fails_with(rig.run({{"op", "request_feedback"}}), "motor not connected"));
    EXPECT_TRUE(rig.sent().empty());
  }
}

// --- RobStride maintenance ---

TEST(RobstrideOps, PingReportsBothIdBytes) {
  RobstrideRig rig;
  // The reply carries both id bytes from the answer: the device id 1 and the responder id 0xFE.
  EXPECT_TRUE(ok_with(rig.run({{"op", "robstride_ping"}}), {{"device_id", 1}, {"responder_id", 0xFE}}));
  // One frame shows that when the device answers, only the first host id is tried.
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"x0000FD01#00 00 00 00 00 00 00 00"});
}

// With the device silent, the ping tries each of three host ids in turn and then fails with the
// motor id in the text.
TEST(RobstrideOps, PingOfASilentMotorTriesEveryHost) {
  RobstrideRig rig;
  rig.sim->set_silent(true);
  const auto t0 = Clock::now();
  // The caller's 1 ms timeout does not shorten the attempts.
  EXPECT_TRUE(fails_with(rig.run({{"op", "robstride_ping"}, {"timeout_ms", 1u}}), "ping 1 timed out"));
  EXPECT_GE(Clock::now() - t0, 3 * 120ms);  // 0xFD, 0xFF, 0xFE, at least 120 ms each
  // Exactly three frames, one per host id, with no retry beyond them.
  EXPECT_EQ(rig.sent().size(), 3u);
}

TEST(RobstrideOps, ActiveReportAndCanTimeoutAndStore) {
  // Only the first frame is compared, since an op may send more after it.
  struct Case {
    Json request;
    Json data;
    std::string frame;  // the first frame sent
  };
  // enabled defaults to true, and a non-boolean such as "no" also counts as true. The timeout case
  // sends the parameter id low byte first (0x7028 as 28 70) and 250 as FA, and its reply gives the
  // id as text.
  const Case cases[] = {
      {{{"op", "set_active_report"}}, {{"active_report", true}}, "x1800FD01#01 02 03 04 05 06 01 00"},
      {{{"op", "set_active_report"}, {"enabled", false}}, {{"active_report", false}}, "x1800FD01#01 02 03 04 05 06 00 00"},
      {{{"op", "set_active_report"}, {"enabled", "no"}}, {{"active_report", true}}, "x1800FD01#01 02 03 04 05 06 01 00"},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 250u}},
       {{"timeout_ms", 250}, {"param_id", "0x7028"}},
       "x1200FD01#28 70 00 00 FA 00 00 00"},
      {{{"op", "store_parameters"}}, {{"stored", true}}, "x1600FD01#01 02 03 04 05 06 07 08"},
      {{{"op", "clear_error"}}, {{"cleared", true}}, "x0400FD01#01 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    RobstrideRig rig;
    EXPECT_TRUE(ok_with(rig.run(c.request), c.data)) << c.request.dump();
    auto sent = rig.sent();
    // ASSERT stops the case before front(), which must not run on an empty log.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), c.frame) << c.request.dump();
  }
}

// The mode names are this vendor's own. "posvel" is refused before any frame is sent, while
// "Velocity" is accepted and stores 2 in parameter 0x7005.
TEST(RobstrideOps, EnsureModeUsesTheRobstrideNames) {
  RobstrideRig rig;
  EXPECT_TRUE(fails_with(rig.run({{"op", "ensure_mode"}, {"mode", "posvel"}}), "unsupported robstride mode string: posvel"));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(ok_with(rig.run({{"op", "ensure_mode"}, {"mode", "Velocity"}}), {{"ensured", true}}));
  EXPECT_EQ(rig.sim->param(0x7005)->raw, 2u);
}

// --- RobStride parameters ---

struct ParamCase {
  Json request;
  std::string result;  // the reply's data as JSON text, or "error: ..."
  std::vector<std::string> writes;  // data of the type 18 frames sent
};

// Runs each case on a fresh rig seeded with known parameters, then compares the reply text or
// error and the data of every write frame.
void run_param_cases(std::span<const ParamCase> cases) {
  for (const auto& c : cases) {
    RobstrideRig rig;
    // 0x7019 (28697) is the parameter read when no id is given, holding 1.5 as f32.
    rig.sim->set_param_f32(0x7019, 1.5f);
    // 0x700A (28682) is the parameter written when no id is given.
    rig.sim->set_param_f32(0x700A, 0.0f);
    // One parameter per integer type, each with a known start value: u8 at 0x702A (28714), u16 at
    // 0x7026 (28710) holding 7, and u32 at 0x7028 (28712).
    rig.sim->set_param_u8(0x702A, 0);
    rig.sim->set_param_u16(0x7026, 7);
    rig.sim->set_param_u32(0x7028, 0);
    auto r = rig.run(c.request);
    // A success is rendered with the protocol's JSON writer, so field order and number text are
    // part of the check.
    if (r) EXPECT_EQ(tessiva::protocol::to_json_text(*r), c.result) << c.request.dump();
    else EXPECT_EQ("error: " + r.error(), c.result) << c.request.dump();
    std::vector<std::string> writes;
    // Write frames are picked out by the top bits of the id. For example, 0x1200FD01 >> 24 is 0x12
    // = 18.
    for (const auto& f : rig.hub->sent_frames())
      if (f.arbitration_id >> 24 == 18) writes.push_back(test_support::hex(f.data));
    EXPECT_EQ(writes, c.writes) << c.request.dump();
  }
}

// With no param_id the read uses 0x7019, and with no type it expects f32. "FLOAT" and "U8" are
// accepted as type names, and param_type is used when type is absent. A type that does not match
// the stored parameter is an error, and nothing is written.
TEST(RobstrideParams, Reads) {
  const ParamCase cases[] = {
      {{{"op", "robstride_read_param"}}, R"({"param_id":28697,"type":"f32","value":1.5})", {}},
      {{{"op", "robstride_read_param"}, {"type", "FLOAT"}}, R"({"param_id":28697,"type":"f32","value":1.5})", {}},
      {{{"op", "robstride_read_param"}, {"param_id", "0x7005"}, {"type", "i8"}},
       R"({"param_id":28677,"type":"i8","value":0})", {}},
      {{{"op", "robstride_read_param"}, {"param_id", 28714u}, {"type", "U8"}}, R"({"param_id":28714,"type":"u8","value":0})", {}},
      {{{"op", "robstride_read_param"}, {"param_id", "0x7026"}, {"param_type", "u16"}},
       R"({"param_id":28710,"type":"u16","value":7})", {}},
      // A "type" that is not a string wins over "param_type" and means f32.
      {{{"op", "robstride_read_param"}, {"param_id", "0x7026"}, {"type", 5u}, {"param_type", "u16"}},
       "error: parameter 0x7026 is not f32", {}},
      {{{"op", "robstride_read_param"}, {"type", "u32"}}, "error: parameter 0x7019 is not u32", {}},
      {{{"op", "robstride_read_param"}, {"type", "u8"}}, "error: parameter 0x7019 is not u8", {}},
      {{{"op", "robstride_read_param"}, {"param_id", "0x7005"}, {"type", "f32"}}, "error: parameter 0x7005 is not f32", {}},
  };
  run_param_cases(cases);
}

// A write sends one type 18 frame and then, unless verify is false, reads the value back into
// "verify". verify "no" is not false, so it still reads back. The reply's value is the request's
// value as text, so true becomes "1". Bounds are checked before sending: 300 for u8 and 255 for i8
// are refused, while -1 as i8 goes out as FF.
TEST(RobstrideParams, Writes) {
  const ParamCase cases[] = {
      {{{"op", "robstride_write_param"}, {"value", 2}},
       R"({"param_id":28682,"type":"f32","value":"2","verify":{"param_id":28682,"type":"f32","value":2.0}})",
       {"0A 70 00 00 00 00 00 40"}},
      // The reply echoes the value's text.
      {{{"op", "robstride_write_param"}, {"param_id", "0x702A"}, {"type", "u8"}, {"value", 255}},
       R"({"param_id":28714,"type":"u8","value":"255","verify":{"param_id":28714,"type":"u8","value":255}})",
       {"2A 70 00 00 FF 00 00 00"}},
      // 300 does not fit a u8: it once wrote its low byte, 44; now nothing is sent.
      {{{"op", "robstride_write_param"}, {"param_id", "0x702A"}, {"type", "u8"}, {"value", 300}},
       "error: invalid u8 value: 300 is out of range 0..=255", {}},
      {{{"op", "robstride_write_param"}, {"param_id", 28714u}, {"type", "u8"}, {"value", true}, {"verify", false}},
       R"({"param_id":28714,"type":"u8","value":"1","verify":null})", {"2A 70 00 00 01 00 00 00"}},
      // "255" as i8 once wrote -1; now it is refused, and -1 is written as itself.
      {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "i8"}, {"value", "255"}, {"verify", false}},
       "error: invalid i8 value: 255 is out of range -128..=127", {}},
      {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "i8"}, {"value", "-1"}, {"verify", false}},
       R"({"param_id":28677,"type":"i8","value":"-1","verify":null})", {"05 70 00 00 FF 00 00 00"}},
      {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "i8"}, {"value", -128}, {"verify", false}},
       R"({"param_id":28677,"type":"i8","value":"-128","verify":null})", {"05 70 00 00 80 00 00 00"}},
      {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "i8"}, {"value", -129}},
       "error: invalid i8 value: -129 is out of range -128..=127", {}},
      {{{"op", "robstride_write_param"}, {"param_id", "0x7028"}, {"type", "u32"}, {"value", "0x10"}, {"verify", "no"}},
       R"({"param_id":28712,"type":"u32","value":"0x10","verify":{"param_id":28712,"type":"u32","value":16}})",
       {"28 70 00 00 10 00 00 00"}},
      {{{"op", "robstride_write_param"}, {"type", "float"}, {"value", "-1.5e0"}, {"verify", false}},
       R"({"param_id":28682,"type":"float","value":"-1.5e0","verify":null})", {"0A 70 00 00 00 00 C0 BF"}},
      // Refusals before anything is sent.
      {{{"op", "robstride_write_param"}}, "error: missing value", {}},
      {{{"op", "robstride_write_param"}, {"value", nullptr}}, "error: invalid f32 value: cannot parse float from empty string", {}},
      {{{"op", "robstride_write_param"}, {"value", "1.5x"}}, "error: invalid f32 value: invalid float literal", {}},
      // Text that reads as a non-finite float never reaches a parameter.
      {{{"op", "robstride_write_param"}, {"value", "inf"}},
       "error: invalid f32 value: inf is out of range -3.4028235e38..=3.4028235e38", {}},
      {{{"op", "robstride_write_param"}, {"value", "NaN"}},
       "error: invalid f32 value: NaN is out of range -3.4028235e38..=3.4028235e38", {}},
      {{{"op", "robstride_write_param"}, {"value", 1e39}},
       "error: invalid f32 value: 1e39 is out of range -3.4028235e38..=3.4028235e38", {}},
      {{{"op", "robstride_write_param"}, {"value", "-1e39"}},
       "error: invalid f32 value: -1e39 is out of range -3.4028235e38..=3.4028235e38", {}},
      {{{"op", "robstride_write_param"}, {"type", "u32"}, {"value", 3.0}},
       "error: invalid u32 value: invalid integer 3.0: invalid digit found in string", {}},
      // A minus sign is read for i8 only.
      {{{"op", "robstride_write_param"}, {"type", "u8"}, {"value", -1}},
       "error: invalid u8 value: invalid integer -1: invalid digit found in string", {}},
      {{{"op", "robstride_write_param"}, {"type", "u16"}, {"value", "70000x"}},
       "error: invalid u16 value: invalid integer 70000x: invalid digit found in string", {}},
      {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "u8"}, {"value", 1}},
       "error: type mismatch for parameter 0x7005", {}},
      {{{"op", "robstride_write_param"}, {"param_id", "0x1234"}, {"type", "u32"}, {"value", 1}},
       "error: unknown RobStride parameter 0x1234", {}},
  };
  run_param_cases(cases);
}

// Every kind of written value against every type: the reply (with the value's echo) or the
// refusal, and the frames sent. Numbers are the JSON writer's text in the echo and the errors.
TEST(RobstrideParams, WrittenValueTable) {
  // Each case gives the type, the JSON value, and the expected reply text or error along with the
  // write frames. For f32, 0.1 goes out as 0x3DCCCCCD and 255 as 0x437F0000. Values past the float
  // maximum, such as 3.4028236e38, are refused. An underflow such as 1e-50 writes 0. Infinity and
  // NaN numbers are refused as an invalid literal.
  struct ValueCase {
    const char* type;  // nullptr: no "type", f32
    Json value;
    std::string result;
    std::vector<std::string> writes;
  };
  // An integer value is first printed as text, then parsed as a 32-bit magnitude, then
  // range-checked. 4294967295 for u8 parses but is out of range, and 4294967296 is too large to
  // parse. As i8, -4294967295 is out of range while -4294967296 is too large. Doubles appear as
  // the JSON writer prints them, so 3.0 and 1e16 fail on the '.' or 'e', but 9999999999999998.0
  // fails as too large because its whole part overflows first. Infinity and NaN print as null.
  const ValueCase cases[] = {
      // Whole numbers against each integer type's range.
      {"u8", 0, R"({"param_id":28714,"type":"u8","value":"0","verify":null})", {"2A 70 00 00 00 00 00 00"}},
      {"u8", 255u, R"({"param_id":28714,"type":"u8","value":"255","verify":null})", {"2A 70 00 00 FF 00 00 00"}},
      {"u8", 256u, "error: invalid u8 value: 256 is out of range 0..=255", {}},
      {"u8", -1, "error: invalid u8 value: invalid integer -1: invalid digit found in string", {}},
      {"u8", 4294967295u, "error: invalid u8 value: 4294967295 is out of range 0..=255", {}},
      {"u8", 4294967296u,
       "error: invalid u8 value: invalid integer 4294967296: number too large to fit in target type", {}},
      {"u8", 18446744073709551615u,
       "error: invalid u8 value: invalid integer 18446744073709551615: number too large to fit in target type", {}},
      {"u16", 65535, R"({"param_id":28710,"type":"u16","value":"65535","verify":null})", {"26 70 00 00 FF FF 00 00"}},
      {"u16", 65536, "error: invalid u16 value: 65536 is out of range 0..=65535", {}},
      {"u32", 4294967295u,
       R"({"param_id":28712,"type":"u32","value":"4294967295","verify":null})", {"28 70 00 00 FF FF FF FF"}},
      {"u32", 4294967296u,
       "error: invalid u32 value: invalid integer 4294967296: number too large to fit in target type", {}},
      {"u32", -4294967296LL,
       "error: invalid u32 value: invalid integer -4294967296: invalid digit found in string", {}},
      {"u32", std::numeric_limits<std::int64_t>::min(),
       "error: invalid u32 value: invalid integer -9223372036854775808: invalid digit found in string", {}},
      {"i8", 0, R"({"param_id":28677,"type":"i8","value":"0","verify":null})", {"05 70 00 00 00 00 00 00"}},
      {"i8", 127, R"({"param_id":28677,"type":"i8","value":"127","verify":null})", {"05 70 00 00 7F 00 00 00"}},
      {"i8", 128u, "error: invalid i8 value: 128 is out of range -128..=127", {}},
      {"i8", -128, R"({"param_id":28677,"type":"i8","value":"-128","verify":null})", {"05 70 00 00 80 00 00 00"}},
      {"i8", -129, "error: invalid i8 value: -129 is out of range -128..=127", {}},
      {"i8", 255u, "error: invalid i8 value: 255 is out of range -128..=127", {}},
      {"i8", -4294967295LL, "error: invalid i8 value: -4294967295 is out of range -128..=127", {}},
      {"i8", -4294967296LL,
       "error: invalid i8 value: invalid integer -4294967296: number too large to fit in target type", {}},
      {"i8", 4294967296u,
       "error: invalid i8 value: invalid integer 4294967296: number too large to fit in target type", {}},
      {"i8", 18446744073709551615u,
       "error: invalid i8 value: invalid integer 18446744073709551615: number too large to fit in target type", {}},
      {"i8", std::numeric_limits<std::int64_t>::min(),
       "error: invalid i8 value: invalid integer -9223372036854775808: number too large to fit in target type", {}},
      // Numbers with a fraction or an exponent are no integers; a whole part past 32 bits is "too large".
      {"u8", 1.5, "error: invalid u8 value: invalid integer 1.5: invalid digit found in string", {}},
      {"u8", 3.0, "error: invalid u8 value: invalid integer 3.0: invalid digit found in string", {}},
      {"u8", -0.0, "error: invalid u8 value: invalid integer -0.0: invalid digit found in string", {}},
      {"u8", 0.0, "error: invalid u8 value: invalid integer 0.0: invalid digit found in string", {}},
      {"u8", 1e-7, "error: invalid u8 value: invalid integer 1e-7: invalid digit found in string", {}},
      {"u8", 0.25, "error: invalid u8 value: invalid integer 0.25: invalid digit found in string", {}},
      {"u8", 1e40, "error: invalid u8 value: invalid integer 1e40: invalid digit found in string", {}},
      {"u32", 4294967295.5,
       "error: invalid u32 value: invalid integer 4294967295.5: invalid digit found in string", {}},
      {"u32", 4294967296.5,
       "error: invalid u32 value: invalid integer 4294967296.5: number too large to fit in target type", {}},
      {"u32", 9999999999999998.0,
       "error: invalid u32 value: invalid integer 9999999999999998.0: number too large to fit in target type", {}},
      {"u32", 1e16, "error: invalid u32 value: invalid integer 1e16: invalid digit found in string", {}},
      {"u32", -5000000000.5,
       "error: invalid u32 value: invalid integer -5000000000.5: invalid digit found in string", {}},
      {"i8", 1.5, "error: invalid i8 value: invalid integer 1.5: invalid digit found in string", {}},
      {"i8", -1.5, "error: invalid i8 value: invalid integer -1.5: invalid digit found in string", {}},
      {"i8", -0.0, "error: invalid i8 value: invalid integer -0.0: invalid digit found in string", {}},
      {"i8", -4294967295.5,
       "error: invalid i8 value: invalid integer -4294967295.5: invalid digit found in string", {}},
      {"i8", -5000000000.5,
       "error: invalid i8 value: invalid integer -5000000000.5: number too large to fit in target type", {}},
      {"i8", -1e40, "error: invalid i8 value: invalid integer -1e40: invalid digit found in string", {}},
      {"i8", 1e40, "error: invalid i8 value: invalid integer 1e40: invalid digit found in string", {}},
      {"u8", std::numeric_limits<double>::infinity(),
       "error: invalid u8 value: invalid integer null: invalid digit found in string", {}},
      {"i8", std::numeric_limits<double>::quiet_NaN(),
       "error: invalid i8 value: invalid integer null: invalid digit found in string", {}},
      // f32 from numbers: rounded once to the nearest float.
      {"f32", 0, R"({"param_id":28682,"type":"f32","value":"0","verify":null})", {"0A 70 00 00 00 00 00 00"}},
      {"f32", -0.0, R"({"param_id":28682,"type":"f32","value":"-0.0","verify":null})", {"0A 70 00 00 00 00 00 80"}},
      {"f32", 1.5, R"({"param_id":28682,"type":"f32","value":"1.5","verify":null})", {"0A 70 00 00 00 00 C0 3F"}},
      {"f32", 0.1, R"({"param_id":28682,"type":"f32","value":"0.1","verify":null})", {"0A 70 00 00 CD CC CC 3D"}},
      {"f32", 255u, R"({"param_id":28682,"type":"f32","value":"255","verify":null})", {"0A 70 00 00 00 00 7F 43"}},
      {"f32", -128, R"({"param_id":28682,"type":"f32","value":"-128","verify":null})", {"0A 70 00 00 00 00 00 C3"}},
      {"f32", 16777217u,
       R"({"param_id":28682,"type":"f32","value":"16777217","verify":null})", {"0A 70 00 00 00 00 80 4B"}},
      {"f32", 16777217.0,
       R"({"param_id":28682,"type":"f32","value":"16777217.0","verify":null})", {"0A 70 00 00 00 00 80 4B"}},
      {"f32", 18446744073709551615u,
       R"({"param_id":28682,"type":"f32","value":"18446744073709551615","verify":null})", {"0A 70 00 00 00 00 80 5F"}},
      {"f32", std::numeric_limits<std::int64_t>::min(),
       R"({"param_id":28682,"type":"f32","value":"-9223372036854775808","verify":null})", {"0A 70 00 00 00 00 00 DF"}},
      {"f32", 3.4028235e38,
       R"({"param_id":28682,"type":"f32","value":"3.4028235e38","verify":null})", {"0A 70 00 00 FF FF 7F 7F"}},
      {"f32", -3.4028235e38,
       R"({"param_id":28682,"type":"f32","value":"-3.4028235e38","verify":null})", {"0A 70 00 00 FF FF 7F FF"}},
      {"f32", 3.4028235677973366e38,
       R"({"param_id":28682,"type":"f32","value":"3.4028235677973366e38","verify":null})", {"0A 70 00 00 FF FF 7F 7F"}},
      {"f32", 3.4028236e38, "error: invalid f32 value: 3.4028236e38 is out of range -3.4028235e38..=3.4028235e38", {}},
      {"f32", 1e39, "error: invalid f32 value: 1e39 is out of range -3.4028235e38..=3.4028235e38", {}},
      {"f32", -1e40, "error: invalid f32 value: -1e40 is out of range -3.4028235e38..=3.4028235e38", {}},
      {"f32", 1e-50, R"({"param_id":28682,"type":"f32","value":"1e-50","verify":null})", {"0A 70 00 00 00 00 00 00"}},
      {"f32", -1e-50, R"({"param_id":28682,"type":"f32","value":"-1e-50","verify":null})", {"0A 70 00 00 00 00 00 80"}},
      {"f32", 1e-45, R"({"param_id":28682,"type":"f32","value":"1e-45","verify":null})", {"0A 70 00 00 01 00 00 00"}},
      {"f32", 7e-46, R"({"param_id":28682,"type":"f32","value":"7e-46","verify":null})", {"0A 70 00 00 00 00 00 00"}},
      {nullptr, 2.5, R"({"param_id":28682,"type":"f32","value":"2.5","verify":null})", {"0A 70 00 00 00 00 20 40"}},
      // Doubles exactly halfway between two floats.
      {"f32", 1.0000000596046448,
       R"({"param_id":28682,"type":"f32","value":"1.0000000596046448","verify":null})", {"0A 70 00 00 01 00 80 3F"}},
      {"f32", 1.0000001788139343,
       R"({"param_id":28682,"type":"f32","value":"1.0000001788139343","verify":null})", {"0A 70 00 00 01 00 80 3F"}},
      {"f32", 1.0000002980232239,
       R"({"param_id":28682,"type":"f32","value":"1.0000002980232239","verify":null})", {"0A 70 00 00 03 00 80 3F"}},
      {"f32", 2.1019476964872256e-45,
       R"({"param_id":28682,"type":"f32","value":"2.1019476964872256e-45","verify":null})", {"0A 70 00 00 01 00 00 00"}},
      {"f32", 7.181654629664687e-43,
       R"({"param_id":28682,"type":"f32","value":"7.181654629664687e-43","verify":null})", {"0A 70 00 00 00 02 00 00"}},
      {"f32", std::numeric_limits<double>::infinity(), "error: invalid f32 value: invalid float literal", {}},
      {"f32", std::numeric_limits<double>::quiet_NaN(), "error: invalid f32 value: invalid float literal", {}},
      // Booleans are 1 and 0; null, arrays and objects read as an empty text.
      {"u8", true, R"({"param_id":28714,"type":"u8","value":"1","verify":null})", {"2A 70 00 00 01 00 00 00"}},
      {"i8", false, R"({"param_id":28677,"type":"i8","value":"0","verify":null})", {"05 70 00 00 00 00 00 00"}},
      {"f32", true, R"({"param_id":28682,"type":"f32","value":"1","verify":null})", {"0A 70 00 00 00 00 80 3F"}},
      {"u16", nullptr, "error: invalid u16 value: invalid integer : cannot parse integer from empty string", {}},
      {"i8", nullptr, "error: invalid i8 value: invalid integer : cannot parse integer from empty string", {}},
      {"u32", Json::array({1}),
       "error: invalid u32 value: invalid integer : cannot parse integer from empty string", {}},
      {"f32", Json::object({{"a", 1}}), "error: invalid f32 value: cannot parse float from empty string", {}},
      // Texts, parsed by the type's rules.
      {"u8", "0x10", R"({"param_id":28714,"type":"u8","value":"0x10","verify":null})", {"2A 70 00 00 10 00 00 00"}},
      {"u8", "0X10", "error: invalid u8 value: invalid integer 0X10: invalid digit found in string", {}},
      {"u8", "+5", R"({"param_id":28714,"type":"u8","value":"+5","verify":null})", {"2A 70 00 00 05 00 00 00"}},
      {"u8", " 1", "error: invalid u8 value: invalid integer  1: invalid digit found in string", {}},
      {"u8", "1 ", "error: invalid u8 value: invalid integer 1 : invalid digit found in string", {}},
      {"u8", "", "error: invalid u8 value: invalid integer : cannot parse integer from empty string", {}},
      {"u8", "1.5", "error: invalid u8 value: invalid integer 1.5: invalid digit found in string", {}},
      {"u16", "0xFFFF",
       R"({"param_id":28710,"type":"u16","value":"0xFFFF","verify":null})", {"26 70 00 00 FF FF 00 00"}},
      {"u32", "4294967296",
       "error: invalid u32 value: invalid integer 4294967296: number too large to fit in target type", {}},
      {"u32", "0x100000000",
       "error: invalid u32 value: invalid integer 0x100000000: number too large to fit in target type", {}},
      {"i8", "-0x80", R"({"param_id":28677,"type":"i8","value":"-0x80","verify":null})", {"05 70 00 00 80 00 00 00"}},
      {"i8", "0x7f", R"({"param_id":28677,"type":"i8","value":"0x7f","verify":null})", {"05 70 00 00 7F 00 00 00"}},
      {"i8", "-", "error: invalid i8 value: invalid integer -: invalid digit found in string", {}},
      {"i8", "--5", "error: invalid i8 value: invalid integer --5: invalid digit found in string", {}},
      {"i8", "-+5", "error: invalid i8 value: invalid integer -+5: invalid digit found in string", {}},
      {"i8", "", "error: invalid i8 value: invalid integer : cannot parse integer from empty string", {}},
      {"i8", " -1", "error: invalid i8 value: invalid integer  -1: invalid digit found in string", {}},
      {"f32", "1.5", R"({"param_id":28682,"type":"f32","value":"1.5","verify":null})", {"0A 70 00 00 00 00 C0 3F"}},
      {"f32", " 1.5", "error: invalid f32 value: invalid float literal", {}},
      {"f32", "", "error: invalid f32 value: cannot parse float from empty string", {}},
      {"f32", "1e-50", R"({"param_id":28682,"type":"f32","value":"1e-50","verify":null})", {"0A 70 00 00 00 00 00 00"}},
      {"f32", "-infinity", "error: invalid f32 value: -infinity is out of range -3.4028235e38..=3.4028235e38", {}},
      {"f32", "1.0000000596046448",
       R"({"param_id":28682,"type":"f32","value":"1.0000000596046448","verify":null})", {"0A 70 00 00 01 00 80 3F"}},
  };
  // Each case becomes a full request against the parameter that holds its type. verify is false,
  // so exactly one write frame is expected and verify comes back null.
  std::vector<ParamCase> params;
  for (const auto& c : cases) {
    const std::string type = c.type == nullptr ? "f32" : c.type;
    // u8, u16, u32 and i8 go to the parameters seeded for them in run_param_cases; anything else,
    // f32 included, goes to 0x700A.
    const std::uint16_t id = type == "u8" ? 0x702A : type == "u16" ? 0x7026
                             : type == "u32" ? 0x7028 : type == "i8" ? 0x7005 : 0x700A;
    Json request{{"op", "robstride_write_param"}, {"param_id", id}, {"value", c.value}, {"verify", false}};
    // Leaving type out when it is nullptr checks that f32 is the default.
    if (c.type != nullptr) request["type"] = c.type;
    params.push_back({std::move(request), c.result, c.writes});
  }
  run_param_cases(params);
}

// The reply is the read-back's timeout error, naming the parameter and the 5 ms asked for, even
// though the write itself was sent.
TEST(RobstrideParams, FailedReadBackFailsTheWriteButTheWriteStays) {
  RobstrideRig rig;  // 0x7017 is not in the simulated motor's store: the write is answered, reads are not
  auto r = rig.run({{"op", "robstride_write_param"}, {"param_id", "0x7017"}, {"value", "3"}, {"timeout_ms", 5u}});
  EXPECT_TRUE(fails_with(r, "parameter 0x7017 not received within 5ms"));
  // comm_types() lists each sent frame's kind. 18 first means the write was the first frame on the
  // bus.
  EXPECT_EQ(rig.comm_types().front(), 18u);
}

// parse_f32_text only parses; range checks are left to the write op, so 1e39 gives infinity here.
// It accepts a sign, a missing digit on either side of the point, exponents, and inf or Infinity.
// Whitespace, a lone point or sign, a bare exponent, hex and partial words are refused with
// "invalid float literal"; the empty string has its own text.
TEST(FloatText, Grammar) {
  using tessiva::vendors::robstride::parse_f32_text;
  struct Case {
    const char* text;
    std::optional<float> value;
    const char* error;
  };
  const Case cases[] = {
      {"1.5", 1.5f, ""},   {"+2", 2.0f, ""},      {"-.5", -0.5f, ""},   {"5.", 5.0f, ""},
      {"1e3", 1000.0f, ""}, {"1E-2", 0.01f, ""},  {"inf", INFINITY, ""}, {"-Infinity", -INFINITY, ""},
      {"1e39", INFINITY, ""},
      {"", std::nullopt, "cannot parse float from empty string"},
      {" 1", std::nullopt, "invalid float literal"},  {"1 ", std::nullopt, "invalid float literal"},
      {".", std::nullopt, "invalid float literal"},   {"1e", std::nullopt, "invalid float literal"},
      {"0x10", std::nullopt, "invalid float literal"}, {"+", std::nullopt, "invalid float literal"},
      {"infinit", std::nullopt, "invalid float literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_f32_text(c.text);
    // A case with a value must parse to the same float as the literal in the table.
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // NaN is checked on its own because it never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(*parse_f32_text("NaN")));
}

}  // namespace
}  // namespace ops_test
