// The motion and auxiliary families in process: a session over the simulated bus with each
// vendor's simulated motor, asserting the exact frames every op sends and the replies it gives.
#include <gtest/gtest.h>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva_tests/vendors/damiao.hpp"
#include "tessiva_tests/vendors/hexfellow.hpp"
#include "tessiva_tests/vendors/hightorque.hpp"
#include "tessiva_tests/vendors/myactuator.hpp"
#include "tessiva_tests/vendors/robstride.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "test_support/eventually.hpp"

namespace ops_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ses = tessiva::session;

Json reply(std::string_view op, bool continuous) { return Json{{"op", op}, {"continuous", continuous}}; }

// --- Damiao ---

TEST(DamiaoMotion, MitWithDefaultsChecksTheModeAndSendsOneFrame) {
  DamiaoRig rig;
  EXPECT_TRUE(ok_with(rig.run({{"op", "mit"}}), reply("mit", false)));
  // Register 10 already holds MIT, so nothing is written; kp 30 -> 245, kd 1 -> 819.
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "001#7F FF 7F F0 F5 33 37 FF"}));
}

struct DamiaoCase {
  Json request;
  std::string op;
  std::vector<std::string> frames;  // after the mode check
};

TEST(DamiaoMotion, EachOpSwitchesToItsModeThenSends) {
  const DamiaoCase cases[] = {
      {{{"op", "vel"}, {"vel", 2.5}}, "vel", {"7FF#01 00 55 0A 03 00 00 00", "7FF#01 00 33 0A 00 00 00 00", "201#00 00 20 40 00 00 00 00"}},
      {{{"op", "Pos-Vel"}, {"pos", 1.0}, {"vlim", 2}},
       "pos_vel",
       {"7FF#01 00 55 0A 02 00 00 00", "7FF#01 00 33 0A 00 00 00 00", "101#00 00 80 3F 00 00 00 40"}},
      // ratio 2 is passed on; the driver limits it to 1 (code 10000); vlim 1 -> code 100.
      {{{"op", "force-pos"}, {"pos", -1}, {"ratio", 2}},
       "force_pos",
       {"7FF#01 00 55 0A 04 00 00 00", "7FF#01 00 33 0A 00 00 00 00", "301#00 00 80 BF 64 00 10 27"}},
  };
  for (const auto& c : cases) {
    DamiaoRig rig;
    Json req = c.request;
    // The connection loop lower-cases the op before it looks it up.
    std::string op = req["op"];
    for (auto& ch : op) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    req["op"] = op;
    EXPECT_TRUE(ok_with(rig.run(req), reply(c.op, false))) << req.dump();
    auto sent = rig.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "7FF#01 00 33 0A 00 00 00 00");
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), c.frames) << req.dump();
  }
}

TEST(DamiaoMotion, ModeThatNeverSticksFailsAndSendsNoCommand) {
  DamiaoRig rig;
  rig.sim->set_ignore_mode_writes(true);
  EXPECT_TRUE(fails_with(rig.run({{"op", "vel"}, {"ensure_timeout_ms", 20}}),
                         "control mode verify failed: expected 3, got 1"));
  for (const auto& f : rig.sent()) EXPECT_TRUE(f.starts_with("7FF#")) << f;
}

TEST(DamiaoMotion, ContinuousFlagStoresOrClearsTheActiveCommand) {
  DamiaoRig rig;
  ASSERT_TRUE(rig.run({{"op", "mit"}, {"pos", 0.5}, {"kp", 4}, {"continuous", true}}));
  ASSERT_TRUE(rig.session.active.has_value());
  const auto* mit = std::get_if<ses::MitCommand>(&*rig.session.active);
  ASSERT_NE(mit, nullptr);
  EXPECT_EQ(mit->pos, 0.5f);
  EXPECT_EQ(mit->kp, 4.0f);
  EXPECT_EQ(mit->kd, 1.0f);

  // A failed op keeps the running command.
  rig.sim->set_silent(true);
  EXPECT_FALSE(rig.run({{"op", "vel"}, {"ensure_timeout_ms", 5}}));
  EXPECT_TRUE(rig.session.active.has_value());
  rig.sim->set_silent(false);

  // "continuous" must be a JSON true: a string counts as false and ends the running command.
  EXPECT_TRUE(ok_with(rig.run({{"op", "vel"}, {"continuous", "true"}}), reply("vel", false)));
  EXPECT_FALSE(rig.session.active.has_value());

  ASSERT_TRUE(rig.run({{"op", "force_pos"}, {"pos", 1}, {"vlim", 3}, {"continuous", true}}));
  const auto* fp = std::get_if<ses::ForcePosCommand>(&*rig.session.active);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->vlim, 3.0f);
  EXPECT_FLOAT_EQ(fp->ratio, 0.3f);
}

TEST(DamiaoMotion, NoBoundMotorAnswersMotorNotConnected) {
  DamiaoRig rig(/*bind=*/false);
  for (const char* op : {"mit", "vel", "pos_vel", "force_pos"})
    EXPECT_TRUE(fails_with(rig.run({{"op", op}}), "motor not connected")) << op;
  EXPECT_TRUE(rig.sent().empty());
}

// --- unsupported combinations: answered after opening, nothing sent, active command kept ---

TEST(Motion, UnsupportedVendorTextsSendNothing) {
  struct Case {
    Vendor vendor;
    const char* op;
    const char* text;
  };
  const Case cases[] = {
      {Vendor::MyActuator, "mit", "mit is not supported for myactuator"},
      {Vendor::MyActuator, "pos_vel", "pos_vel is not supported for myactuator"},
      {Vendor::MyActuator, "force_pos", "force_pos is not supported for myactuator"},
      {Vendor::Hexfellow, "vel", "vel is not supported for hexfellow; use pos_vel or mit"},
      {Vendor::Hexfellow, "force-pos", "force_pos is not supported for hexfellow"},
      {Vendor::Hightorque, "pos-vel", "pos_vel is not supported for hightorque"},
      {Vendor::Hightorque, "force_pos", "force_pos is not supported for hightorque"},
      {Vendor::Robstride, "force_pos", "force_pos is not supported for robstride"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Rig> rig = rig_for(c.vendor);
    rig->session.active = ses::VelCommand{1.0f};
    EXPECT_TRUE(fails_with(rig->run({{"op", c.op}}), c.text));
    EXPECT_TRUE(rig->sent().empty()) << c.op;
    EXPECT_TRUE(rig->session.active.has_value()) << c.op;
  }
}

// --- HighTorque: the payload is built here ---

TEST(HightorqueMotion, RawFramesSaturateAndRoundHalfAway) {
  struct Case {
    Json request;
    const char* frame;
  };
  const Case cases[] = {
      // pos 21 rad is beyond the i16 field; tau -0.125 -> -12.5 -> -13; kp and kd are not sent.
      {{{"op", "mit"}, {"pos", 21}, {"tau", -0.125}, {"kp", 99}}, "x00008001#07 35 00 00 F3 FF FF 7F"},
      {{{"op", "mit"}, {"vel", -1.0}, {"pos", 1.0}}, "x00008001#07 35 83 FD 00 00 38 06"},
      {{{"op", "vel"}, {"vel", 1.0}}, "x00008001#07 07 00 80 7D 02 00 00"},
  };
  for (const auto& c : cases) {
    HightorqueRig rig;
    EXPECT_TRUE(rig.run(c.request)) << c.request.dump();
    EXPECT_EQ(rig.sent(), std::vector<std::string>{c.frame}) << c.request.dump();
  }
}

// --- HexFellow: angles become turns, gains raw 16-bit ---

TEST(HexfellowMotion, MitGainsAreClampedAndRounded) {
  struct Case {
    double kp, kd;
    std::uint32_t kp_sent, kd_sent;
  };
  const Case cases[] = {{2.5, 1, 3, 1}, {65536, -3, 65535, 0}, {30, 0.49, 30, 0}};
  for (const auto& c : cases) {
    HexfellowRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "mit"}, {"kp", c.kp}, {"kd", c.kd}, {"pos", 6.2831855}}), reply("mit", false)));
    std::map<int, std::uint32_t> mit;  // sub-index -> value written to the MIT object
    for (const auto& w : rig.sim->writes())
      if (w.index == 0x2003) mit[w.sub] = w.value;
    EXPECT_EQ(mit[4], c.kp_sent) << c.kp;
    EXPECT_EQ(mit[5], c.kd_sent) << c.kd;
    EXPECT_EQ(mit[6], 1000u);
    EXPECT_EQ(rig.sim->value(0x6060, 0), 5u);  // MIT drive mode
  }
}

TEST(HexfellowMotion, PosVelSelectsPositionModeAndCompletesTheSetPoint) {
  HexfellowRig rig;
  EXPECT_TRUE(ok_with(rig.run({{"op", "pos_vel"}, {"pos", 3.0}, {"vlim", -2.0}}), reply("pos_vel", false)));
  EXPECT_EQ(rig.sim->value(0x6060, 0), 1u);
  std::vector<std::uint32_t> controlwords;
  for (const auto& w : rig.sim->writes())
    if (w.index == 0x6040) controlwords.push_back(w.value);
  ASSERT_GE(controlwords.size(), 3u);
  EXPECT_EQ(std::vector<std::uint32_t>(controlwords.end() - 3, controlwords.end()),
            (std::vector<std::uint32_t>{0x2F, 0x3F, 0x2F}));
}

// --- MyActuator ---

TEST(MyActuatorMotion, VelocityIsSentInDegreesPerSecond) {
  MyActuatorRig rig;
  EXPECT_TRUE(ok_with(rig.run({{"op", "vel"}, {"vel", 1.0}, {"continuous", true}}), reply("vel", true)));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"141#A2 00 00 00 62 16 00 00"});  // 5730 = 57.29578 dps
  ASSERT_TRUE(rig.session.active.has_value());
  EXPECT_EQ(std::get<ses::VelCommand>(*rig.session.active).vel, 1.0f);
}

// --- RobStride: mode check, re-enable, pause, command ---

TEST(RobstrideMotion, MitInMitModeReadsTheModeEnablesPausesAndSends) {
  RobstrideRig rig;
  const auto t0 = Clock::now();
  EXPECT_TRUE(ok_with(rig.run({{"op", "mit"}}), reply("mit", false)));
  EXPECT_GE(Clock::now() - t0, 100ms);
  // run_mode read (17), enable (3) acknowledged by a status frame, then the MIT frame (1).
  EXPECT_EQ(rig.comm_types(), (std::vector<unsigned>{17, 3, 1}));
  const auto log = rig.hub->sent();
  EXPECT_GE(log[2].at - log[1].at, 100ms);
  EXPECT_EQ(test_support::describe(log[0].frame), "x1100FD01#05 70 00 00 00 00 00 00");
  // Torque 0 -> code 32767 in the identifier; kp 30 of 5000, kd 1 of 100.
  EXPECT_EQ(test_support::describe(log[2].frame), "x017FFF01#7F FF 7F FF 01 89 02 8F");
  ASSERT_TRUE(rig.sim->enabled());
}

TEST(RobstrideMotion, VelSwitchesRunModeThenWritesTheSpeedTarget) {
  RobstrideRig rig;
  EXPECT_TRUE(ok_with(rig.run({{"op", "vel"}, {"vel", 2.0}}), reply("vel", false)));
  // read, stop, write run_mode 2, read back, enable, spd_ref := 2.0
  EXPECT_EQ(rig.comm_types(), (std::vector<unsigned>{17, 4, 18, 17, 3, 18}));
  const auto frames = rig.hub->sent_frames();
  EXPECT_EQ(test_support::describe(frames[2]), "x1200FD01#05 70 00 00 02 00 00 00");
  EXPECT_EQ(test_support::describe(frames[5]), "x1200FD01#0A 70 00 00 00 00 00 40");
}

TEST(RobstrideMotion, ModeSwitchFailureIsPrefixedAndNothingIsCommanded) {
  RobstrideRig rig;
  rig.sim->set_drop_writes(true);
  EXPECT_TRUE(fails_with(rig.run({{"op", "pos-vel"}}),
                         "robstride pos_vel mode switch failed: control mode verify failed: expected 1, got Some(0), "
                         "last_error=None"));
  for (unsigned t : rig.comm_types()) EXPECT_NE(t, 3u);  // never enabled
}

TEST(RobstrideMotion, EnableFailureAfterTheSwitchIsPassedOnUnprefixed) {
  RobstrideRig rig;
  // A second motor on the session's controller that never answers its enable.
  auto* c = rig.session.controller_as<std::shared_ptr<motor_vendor_robstride::RobstrideController>>();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE((*c)->add_motor(2, 0xFD, "rs-00"));
  EXPECT_TRUE(fails_with(rig.run({{"op", "mit"}}), "control ack timeout: comm_type=3"));
  for (unsigned t : rig.comm_types()) EXPECT_NE(t, 1u);  // no MIT frame
}

TEST(RobstrideMotion, PosVelWritesLimitGainAndTargetAsAsked) {
  struct Case {
    Json extra;
    std::vector<std::string> writes;  // data of the parameter writes after the run-mode write
  };
  const Case cases[] = {
      // Defaults: limit_spd 1.0, loc_kp from kp 30, loc_ref 0.
      {Json::object(), {"17 70 00 00 00 00 80 3F", "1E 70 00 00 00 00 F0 41", "16 70 00 00 00 00 00 00"}},
      // vlim 0 writes no limit; a negative limit is written as its magnitude.
      {{{"vlim", 0}, {"pos", 1.0}}, {"1E 70 00 00 00 00 F0 41", "16 70 00 00 00 00 80 3F"}},
      {{{"vlim", -2.0}, {"kp", 2}}, {"17 70 00 00 00 00 00 40", "1E 70 00 00 00 00 00 40", "16 70 00 00 00 00 00 00"}},
      // A present loc_kp decides alone: negative -> no gain write even though kp is given.
      {{{"loc_kp", -1}, {"kp", 10}}, {"17 70 00 00 00 00 80 3F", "16 70 00 00 00 00 00 00"}},
      {{{"loc_kp", 0.5}, {"kp", 10}}, {"17 70 00 00 00 00 80 3F", "1E 70 00 00 00 00 00 3F", "16 70 00 00 00 00 00 00"}},
      // A null loc_kp is no loc_kp: kp is the gain.
      {{{"loc_kp", nullptr}, {"kp", 10}}, {"17 70 00 00 00 00 80 3F", "1E 70 00 00 00 00 20 41", "16 70 00 00 00 00 00 00"}},
  };
  for (const auto& c : cases) {
    RobstrideRig rig;
    rig.sim->set_param_i8(0x7005, 1);
    Json req = c.extra;
    req["op"] = "pos_vel";
    EXPECT_TRUE(ok_with(rig.run(req), reply("pos_vel", false))) << req.dump();
    std::vector<std::string> writes;
    for (const auto& f : rig.hub->sent_frames())
      if (f.arbitration_id >> 24 == 18) writes.push_back(test_support::hex(f.data));
    EXPECT_EQ(writes, c.writes) << req.dump();
  }
}

TEST(RobstrideMotion, PosVelGainsTravelWithTheCommand) {
  // The gains were read with the command's other numbers; the adapter is handed the command and
  // the mode switch's wait, and no request to read them from again.
  struct Case {
    ses::PosVelCommand command;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {{.pos = 1.0f, .vlim = 2.0f, .kp = 10.0f, .loc_kp = 0.5f},
       {"17 70 00 00 00 00 00 40", "1E 70 00 00 00 00 00 3F", "16 70 00 00 00 00 80 3F"}},
      {{.pos = 1.0f, .vlim = 2.0f, .kp = 10.0f, .loc_kp = std::nullopt},
       {"17 70 00 00 00 00 00 40", "1E 70 00 00 00 00 20 41", "16 70 00 00 00 00 80 3F"}},
      // A negative gain, from either, writes none.
      {{.pos = 1.0f, .vlim = 2.0f, .kp = 10.0f, .loc_kp = -1.0f}, {"17 70 00 00 00 00 00 40", "16 70 00 00 00 00 80 3F"}},
      {{.pos = 1.0f, .vlim = 2.0f, .kp = -3.0f, .loc_kp = std::nullopt},
       {"17 70 00 00 00 00 00 40", "16 70 00 00 00 00 80 3F"}},
  };
  for (const auto& c : cases) {
    RobstrideRig rig;
    rig.sim->set_param_i8(0x7005, 1);
    const auto& adapter = tessiva::vendors::adapter_for(Vendor::Robstride);
    auto r = adapter.motion(rig.session, c.command, "pos_vel", std::chrono::milliseconds(1000));
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> writes;
    for (const auto& f : rig.hub->sent_frames())
      if (f.arbitration_id >> 24 == 18) writes.push_back(test_support::hex(f.data));
    EXPECT_EQ(writes, c.writes) << c.command.kp;
  }
}

TEST(RobstrideMotion, PosVelRefusesAGainOrLimitItCannotSendAsAsked) {
  // These once fell back (a text gain skipped the gain write; numbers beyond the float range
  // became infinite and wrote neither limit nor gain, but still moved the motor): now the op is
  // refused before anything is sent, and the running command is kept.
  struct Case {
    Json extra;
    std::string error;
  };
  const Case cases[] = {
      {{{"loc_kp", "5"}, {"kp", 10}}, "invalid loc_kp: expected a number"},
      {{{"vlim", 1e300}, {"loc_kp", 1e39}}, "invalid vlim: 1e300 is out of range -3.4028235e38..=3.4028235e38"},
      {{{"loc_kp", 1e39}}, "invalid loc_kp: 1e39 is out of range -3.4028235e38..=3.4028235e38"},
  };
  for (const auto& c : cases) {
    RobstrideRig rig;
    rig.session.active = ses::VelCommand{1.0f};
    Json req = c.extra;
    req["op"] = "pos_vel";
    EXPECT_TRUE(fails_with(rig.run(req), c.error)) << req.dump();
    EXPECT_TRUE(rig.sent().empty()) << req.dump();
    ASSERT_TRUE(rig.session.active.has_value());
    EXPECT_EQ(std::get<ses::VelCommand>(*rig.session.active).vel, 1.0f);
  }
}

// --- auxiliary ops ---

TEST(Auxiliary, MyActuatorPositionAndCurrentEchoRadiansAndSendDegrees) {
  MyActuatorRig rig;
  EXPECT_TRUE(ok_with(rig.run({{"op", "pos"}, {"pos", 1.0}}),
                      Json{{"op", "pos"}, {"pos", 1.0}, {"max_speed", static_cast<double>(8.726646f)}}));
  // A text "pos" once counted as absent and sent the motor to 0 degrees; now it is refused and
  // nothing is sent.
  EXPECT_TRUE(fails_with(rig.run({{"op", "pos"}, {"pos", "1.0"}, {"max_speed", 1.7453293}}),
                         "invalid pos: expected a number"));
  // A null "pos" is absent: 0 degrees at 100 dps.
  EXPECT_TRUE(ok_with(rig.run({{"op", "pos"}, {"pos", nullptr}, {"max_speed", 1.7453293}}),
                      Json{{"op", "pos"}, {"pos", 0.0}, {"max_speed", static_cast<double>(1.7453293f)}}));
  EXPECT_TRUE(ok_with(rig.run({{"op", "current"}, {"current", -1.5}}), Json{{"op", "current"}, {"current", -1.5}}));
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"141#A4 00 F4 01 62 16 00 00", "141#A4 00 64 00 00 00 00 00",
                                                  "141#A1 00 00 00 6A FF 00 00"}));
}

TEST(Auxiliary, MyActuatorVersionAndModeQuery) {
  MyActuatorRig rig;
  rig.sim->set_version_date(20240131);
  EXPECT_TRUE(ok_with(rig.run({{"op", "version"}}), Json{{"version", 20240131}}));

  rig.sim->mute(0x70);
  EXPECT_TRUE(ok_with(rig.run({{"op", "mode_query"}}), Json{{"mode", nullptr}}));
}

TEST(Auxiliary, MyActuatorModeQueryReportsTheCachedAnswer) {
  MyActuatorRig rig;
  rig.sim->set_control_mode(3);
  ASSERT_TRUE(rig.run({{"op", "mode-query"}}));
  // The first answer may have been taken by the polling thread after the one-shot poll; once that
  // thread has run (late on a loaded machine), the next query finds it cached.
  tessiva::OpResult r;
  test_support::eventually([&] {
    r = rig.run({{"op", "mode-query"}});
    return r && r->contains("mode") && (*r)["mode"] == 3;
  });
  EXPECT_TRUE(ok_with(r, Json{{"mode", 3}}));
}

TEST(Auxiliary, MyActuatorVersionTimesOutWithTheDriverText) {
  MyActuatorRig rig;
  rig.sim->set_silent(true);
  const auto t0 = Clock::now();
  EXPECT_TRUE(fails_with(rig.run({{"op", "version"}, {"timeout_ms", 40}}), "MyActuator motor 1 version query timed out"));
  EXPECT_GE(Clock::now() - t0, 40ms);
}

TEST(Auxiliary, HightorqueReadScalesTheStatus) {
  HightorqueRig rig;
  rig.sim->set_raw(10000, 4000, -250);
  EXPECT_TRUE(ok_with(rig.run({{"op", "read"}}),
                      Json{{"motor_id", 1},
                           {"pos_raw", 10000},
                           {"vel_raw", 4000},
                           {"tqe_raw", -250},
                           {"pos", static_cast<double>(10000.0f * 0.0001f * 6.2831855f)},
                           {"vel", static_cast<double>(4000.0f * 0.00025f * 6.2831855f)},
                           {"torq", -2.5}}));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"x00008001#17 01 00 00 00 00 00 00"});
}

TEST(Auxiliary, HightorqueReadTimesOut) {
  HightorqueRig rig;
  rig.sim->set_silent(true);
  const auto t0 = Clock::now();
  EXPECT_TRUE(fails_with(rig.run({{"op", "read"}, {"timeout_ms", 60}}), "hightorque read timeout"));
  EXPECT_GE(Clock::now() - t0, 60ms);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(Auxiliary, WrongVendorAndMissingMotorTexts) {
  struct Case {
    const char* op;
    const char* damiao_text;  // on a bound Damiao motor
  };
  const Case cases[] = {
      {"pos", "pos is supported for myactuator only"},
      {"current", "current is supported for myactuator only"},
      {"version", "version is supported for myactuator only"},
      {"mode_query", "mode_query is supported for myactuator only"},
      {"mode-query", "mode_query is supported for myactuator only"},
      {"read", "read op is reserved for hightorque"},
  };
  for (const auto& c : cases) {
    DamiaoRig bound;
    EXPECT_TRUE(fails_with(bound.run({{"op", c.op}}), c.damiao_text));
    DamiaoRig unbound(/*bind=*/false);
    EXPECT_TRUE(fails_with(unbound.run({{"op", c.op}}), "motor not connected"));
    EXPECT_TRUE(bound.sent().empty());
  }
}

// The motor families take only their own ops: "stop" and "scan" are the connection family's and a
// bus tool, and the rest (the op as given, not lower-cased) no op at all.
TEST(Families, OtherOpsAreLeftToOtherFamilies) {
  DamiaoRig rig;
  for (const char* op : {"Mit", "posvel", "force pos", "mode query", ""})
    EXPECT_TRUE(fails_with(rig.run({{"op", op}}), std::string("unsupported op: ") + op));
  EXPECT_EQ(tessiva::ops::find_op("stop")->family, tessiva::Family::NoPrelude);
  EXPECT_EQ(tessiva::ops::find_op("scan")->family, tessiva::Family::BusTool);
  EXPECT_TRUE(rig.sent().empty());
}

}  // namespace
}  // namespace ops_test
