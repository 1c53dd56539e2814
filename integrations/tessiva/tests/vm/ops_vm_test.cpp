// Motion, auxiliary, register and parameter ops of every vendor against simulated motors on the
// guest's vcan0 (classic) and vcan1 (CAN FD), through the shipped tessiva binary: the exact
// frames that reached the bus and the replies the client got.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"
#include "vm_rig.hpp"

namespace ops_vm {
namespace {

using tessiva_vm::call;
using tessiva_vm::Json;
using tessiva_vm::VmRig;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns each frame into its text form, keeping bus order, so the tests can compare whole traffic
// as a list of strings.
std::vector<std::string> described(const std::vector<motor_core::CanFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(test_support::describe(f));
  return out;
}

// The frames tessiva put on the bus after the first `skip`. The reply to an op can reach the
// client before the host's reader thread has logged the op's last frame, so wait for `expected`
// frames first (up to 10 s: an emulated, loaded machine runs that thread late).
std::vector<std::string> bus_since(const test_support::NodeHost& host, std::size_t skip, std::size_t expected = 0) {
  // With expected 0 the loop below does not wait at all. Otherwise it polls every 2 ms until skip
  // + expected frames are logged, or until the deadline passes.
  const auto end = Clock::now() + 10s;
  while (host.received().size() < skip + expected && Clock::now() < end) std::this_thread::sleep_for(2ms);
  // On timeout this still returns whatever arrived, so a failing comparison prints the actual
  // frames instead of hanging.
  auto all = described(host.received());
  // Guards the iterator arithmetic below: a skip at or past the end yields an empty list rather
  // than a range starting beyond end().
  if (skip >= all.size()) return {};
  return {all.begin() + static_cast<long>(skip), all.end()};
}

// A reply without ok == true records a non-fatal failure with the whole reply dumped. The function
// still returns data, or a null Json, so the caller's own comparison runs and reports too.
Json ok_data(const Json& reply) {
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("data", Json());
}

TEST(OpsVm, DamiaoMotionAndRegisters) {
  VmRig rig({"--vendor", "damiao", "--channel", "vcan0", "--model", "4310", "--motor-id", "1", "--feedback-id", "0x11"});
  auto sim = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  rig.can0.attach(sim);
  auto c = rig.client();

  // A bare mit op with no fields still succeeds and puts exactly two frames on the bus.
  EXPECT_EQ(ok_data(call(*c, {{"op", "mit"}})), (Json{{"continuous", false}, {"op", "mit"}}));
  EXPECT_EQ(bus_since(rig.can0, 0, 2), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "001#7F FF 7F F0 F5 33 37 FF"}));

  // Snapshots the frame count so the next bus_since looks only at traffic from the ops that
  // follow.
  std::size_t n = rig.can0.received().size();
  // The op is sent with a hyphen as "force-pos", and the reply names it "force_pos", so both
  // spellings reach the same op.
  EXPECT_EQ(ok_data(call(*c, {{"op", "force-pos"}, {"pos", 0.5}, {"vlim", 2.5}, {"ratio", 0.3}})),
            (Json{{"continuous", false}, {"op", "force_pos"}}));
  EXPECT_EQ(bus_since(rig.can0, n, 4), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 04 00 00 00",
                                                              "7FF#01 00 33 0A 00 00 00 00", "301#00 00 00 3F FA 00 B8 0B"}));

  n = rig.can0.received().size();
  // Reading register 22 returns the 30.0 the simulated 4310 holds there. Together with the next
  // op, this makes two frames.
  EXPECT_EQ(ok_data(call(*c, {{"op", "get_register_f32"}, {"rid", 22}})), (Json{{"rid", 22}, {"value", 30.0}}));
  // Asking for 100 ms yields register 9 value 2000, i.e. 20 per millisecond (100 × 20 = 2000).
  EXPECT_EQ(ok_data(call(*c, {{"op", "set_can_timeout_ms"}, {"timeout_ms", 100}})),
            (Json{{"reg9_value", 2000}, {"timeout_ms", 100}}));
  EXPECT_EQ(bus_since(rig.can0, n, 2),
            (std::vector<std::string>{"7FF#01 00 33 16 00 00 00 00", "7FF#01 00 55 09 D0 07 00 00"}));
  // Checks the simulator's register itself, not just the frames, so the write is known to have
  // landed.
  EXPECT_EQ(sim->register_u32(9), 2000u);
}

TEST(OpsVm, RobstrideMotionAndParameters) {
  VmRig rig({"--vendor", "robstride", "--channel", "vcan0", "--model", "rs-00", "--motor-id", "5", "--feedback-id",
             "0xFD"});
  auto sim = std::make_shared<test_support::SimRobstride>(5);
  // Seeds the parameters that the later reads return: 0x7005 read during mit, 0x7019 read by
  // default, 0x702A written and read back.
  sim->set_param_i8(0x7005, 0);
  sim->set_param_f32(0x7019, -0.25f);
  sim->set_param_u8(0x702A, 0);
  rig.can0.attach(sim);
  auto c = rig.client();

  const auto t0 = Clock::now();
  EXPECT_EQ(ok_data(call(*c, {{"op", "mit"}, {"pos", 12.566371}, {"kp", 500}, {"kd", 0}, {"tau", 17}})),
            (Json{{"continuous", false}, {"op", "mit"}}));
  // The mit op takes at least 100 ms before its reply arrives, and the test holds that floor.
  EXPECT_GE(Clock::now() - t0, 100ms);
  // run_mode read, enable (acknowledged by a status frame), MIT at the top of every range.
  EXPECT_EQ(bus_since(rig.can0, 0, 3), (std::vector<std::string>{"x1100FD05#05 70 00 00 00 00 00 00",
                                                              "x0300FD05#00 00 00 00 00 00 00 00",
                                                              "x01FFFE05#FF FE 7F FF FF FF 00 00"}));
  // The enable frame reached the simulator and switched it on.
  EXPECT_TRUE(sim->enabled());

  // The motor answers every read and ping at once; "timeout_ms" is room for the emulated, loaded
  // machine, where a missed wait would send the request again to the next host id.
  std::size_t n = rig.can0.received().size();
  // No param_id is given, and the reply reports 0x7019, the parameter this op reads by default.
  EXPECT_EQ(ok_data(call(*c, {{"op", "robstride_read_param"}, {"timeout_ms", 5000}})),
            (Json{{"param_id", 0x7019}, {"type", "f32"}, {"value", -0.25}}));
  // 258 does not fit a u8: it once wrote its low byte, 2; now it is refused before the bus.
  EXPECT_EQ(call(*c, {{"op", "robstride_write_param"}, {"param_id", "0x702A"}, {"type", "u8"}, {"value", 258}})["error"],
            "invalid u8 value: 258 is out of range 0..=255");
  // The reply echoes the written value as the string "2". The verify object carries the number
  // read back after the write.
  EXPECT_EQ(ok_data(call(*c, {{"op", "robstride_write_param"},
                              {"param_id", "0x702A"},
                              {"type", "u8"},
                              {"value", 2},
                              {"timeout_ms", 5000}})),
            (Json{{"param_id", 0x702A},
                  {"type", "u8"},
                  {"value", "2"},
                  {"verify", {{"param_id", 0x702A}, {"type", "u8"}, {"value", 2}}}}));
  // Three frames: the default read, then the write and the read that verifies it.
  EXPECT_EQ(bus_since(rig.can0, n, 3), (std::vector<std::string>{"x1100FD05#19 70 00 00 00 00 00 00",
                                                              "x1200FD05#2A 70 00 00 02 00 00 00",
                                                              "x1100FD05#2A 70 00 00 00 00 00 00"}));

  n = rig.can0.received().size();
  // The ping reply carries the motor's device id, 5, and the responder id 0xFE.
  EXPECT_EQ(ok_data(call(*c, {{"op", "robstride_ping"}, {"timeout_ms", 5000}})),
            (Json{{"device_id", 5}, {"responder_id", 0xFE}}));
  EXPECT_EQ(ok_data(call(*c, {{"op", "set_active_report"}, {"enabled", false}})), (Json{{"active_report", false}}));
  EXPECT_EQ(bus_since(rig.can0, n, 2), (std::vector<std::string>{"x0000FD05#00 00 00 00 00 00 00 00",
                                                              "x1800FD05#01 02 03 04 05 06 00 00"}));

  // Damiao register ops are refused for this vendor, with a hint to the native alternative.
  EXPECT_EQ(call(*c, {{"op", "get_register_u32"}})["error"], "get_register_u32 is damiao-only; use robstride_read_param");
}

TEST(OpsVm, MyActuatorAuxiliaryOps) {
  VmRig rig({"--vendor", "myactuator", "--channel", "vcan0", "--model", "X8", "--motor-id", "2", "--feedback-id", "0"});
  auto sim = std::make_shared<test_support::SimMyActuator>(2);
  sim->set_version_date(20231107);
  rig.can0.attach(sim);
  auto c = rig.client();

  EXPECT_EQ(ok_data(call(*c, {{"op", "vel"}, {"vel", -1.0}})), (Json{{"continuous", false}, {"op", "vel"}}));
  // The reply carries max_speed after conversion to float, so the expectation passes 3.4906585
  // through float too; comparing against the plain double would fail.
  EXPECT_EQ(ok_data(call(*c, {{"op", "pos"}, {"pos", -1.0}, {"max_speed", 3.4906585}})),
            (Json{{"op", "pos"}, {"pos", -1.0}, {"max_speed", static_cast<double>(3.4906585f)}}));
  EXPECT_EQ(ok_data(call(*c, {{"op", "current"}, {"current", 2.25}})), (Json{{"op", "current"}, {"current", 2.25}}));
  EXPECT_EQ(ok_data(call(*c, {{"op", "version"}})), (Json{{"version", 20231107}}));
  // One frame per op, in the order vel, pos, current, version; all four go to the same arbitration
  // id.
  EXPECT_EQ(bus_since(rig.can0, 0, 4),
            (std::vector<std::string>{"142#A2 00 00 00 9E E9 FF FF", "142#A4 00 C8 00 9E E9 FF FF",
                                      "142#A1 00 00 00 E1 00 00 00", "142#B2 00 00 00 00 00 00 00"}));
  // Ops outside this vendor's set come back as errors with these exact messages.
  EXPECT_EQ(call(*c, {{"op", "mit"}})["error"], "mit is not supported for myactuator");
  EXPECT_EQ(call(*c, {{"op", "read"}})["error"], "read op is reserved for hightorque");
}

TEST(OpsVm, MyActuatorModeQueryReportsTheCachedMode) {
  VmRig rig({"--vendor", "myactuator", "--channel", "vcan0", "--model", "X8", "--motor-id", "3", "--feedback-id", "0"});
  auto sim = std::make_shared<test_support::SimMyActuator>(3);
  sim->set_control_mode(1);
  sim->mute(0x70);
  rig.can0.attach(sim);
  auto c = rig.client();
  // The muted simulator never answers, so nothing is cached. The query still succeeds and reports
  // mode as null rather than an error.
  EXPECT_EQ(ok_data(call(*c, {{"op", "mode_query"}})), (Json{{"mode", nullptr}}));
  // Once the motor answers, the answer is cached by whichever reader drains it.
  sim = std::make_shared<test_support::SimMyActuator>(3);
  sim->set_control_mode(1);
  rig.can0.attach(sim);
  Json mode;
  // Ends as soon as the mode is a number. The hyphenated op name is accepted here as well.
  for (const auto end = Clock::now() + 10s; !mode.is_number() && Clock::now() < end;) {
    mode = ok_data(call(*c, {{"op", "mode-query"}}))["mode"];
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(mode, Json(1));
}

TEST(OpsVm, HightorqueRawFramesAndRead) {
  VmRig rig({"--vendor", "hightorque", "--channel", "vcan0", "--motor-id", "3"});
  auto sim = std::make_shared<test_support::SimHightorque>(3);
  sim->set_raw(-5000, 800, 1234);
  rig.can0.attach(sim);
  auto c = rig.client();

  EXPECT_EQ(ok_data(call(*c, {{"op", "mit"}, {"pos", -3.1415927}, {"vel", 2}, {"tau", 0.5}})),
            (Json{{"continuous", false}, {"op", "mit"}}));
  EXPECT_EQ(ok_data(call(*c, {{"op", "vel"}, {"vel", 1.0}})), (Json{{"continuous", false}, {"op", "vel"}}));
  // The expected scaled values are computed in float and then widened, so they match exactly. For
  // example, pos = -5000 × 0.0001 × 6.2831855 ≈ -3.1415927, and torq = 1234 / 100 = 12.34.
  const Json st = ok_data(call(*c, {{"op", "read"}, {"timeout_ms", 5000}}));  // answered at once; room
  EXPECT_EQ(st, (Json{{"motor_id", 3},
                      {"pos_raw", -5000},
                      {"vel_raw", 800},
                      {"tqe_raw", 1234},
                      {"pos", static_cast<double>(-5000.0f * 0.0001f * 6.2831855f)},
                      {"vel", static_cast<double>(800.0f * 0.00025f * 6.2831855f)},
                      {"torq", static_cast<double>(1234.0f / 100.0f)}}));
  EXPECT_EQ(ok_data(call(*c, {{"op", "request_feedback"}})), (Json{{"requested", true}}));
  // The last two frames are identical: the read and request_feedback each send the same request.
  EXPECT_EQ(bus_since(rig.can0, 0, 4), (std::vector<std::string>{"x00008003#07 35 F9 04 32 00 78 EC",
                                                              "x00008003#07 07 00 80 7D 02 00 00",
                                                              "x00008003#17 01 00 00 00 00 00 00",
                                                              "x00008003#17 01 00 00 00 00 00 00"}));
  // pos_vel and ensure_mode are refused for this vendor.
  EXPECT_EQ(call(*c, {{"op", "pos_vel"}})["error"], "pos_vel is not supported for hightorque");
  EXPECT_EQ(call(*c, {{"op", "ensure_mode"}, {"mode", "mit"}})["error"], "ensure_mode is not supported for hightorque");

  // The answer to the feedback request is still waiting on the socket: the next read takes it.
  sim->set_silent(true);
  EXPECT_EQ(ok_data(call(*c, {{"op", "read"}}))["pos_raw"], -5000);
  const auto t0 = Clock::now();
  // Nothing is queued this time, so the read waits out its 80 ms timeout and fails. The
  // elapsed-time check below proves it waited the full time.
  EXPECT_EQ(call(*c, {{"op", "read"}, {"timeout_ms", 80}})["error"], "hightorque read timeout");
  EXPECT_GE(Clock::now() - t0, 80ms);
}

TEST(OpsVm, HexfellowOnCanFd) {
  VmRig rig({"--vendor", "hexfellow", "--channel", "vcan1", "--model", "hex", "--motor-id", "4"});
  auto sim = std::make_shared<test_support::SimHexfellowNode>(4);
  rig.canfd.attach(sim);
  auto c = rig.client();

  EXPECT_EQ(ok_data(call(*c, {{"op", "mit"}, {"kp", 12.5}, {"kd", 3}})), (Json{{"continuous", false}, {"op", "mit"}}));
  // The map keeps the last value written to each sub-index of 0x2003, so repeated writes collapse
  // to the final one.
  std::map<int, std::uint32_t> mit;
  for (const auto& w : sim->writes())
    if (w.index == 0x2003) mit[w.sub] = w.value;
  EXPECT_EQ(mit[4], 13u);  // 12.5 rounds half away from zero
  EXPECT_EQ(mit[5], 3u);
  // Sub-index 6 holds 1000 even though the op named no field for it.
  EXPECT_EQ(mit[6], 1000u);
  EXPECT_EQ(sim->value(0x6060, 0), 5u);

  // ensure_mode with "pos-vel" moves object 0x6060 from the 5 left by mit to 1.
  EXPECT_EQ(ok_data(call(*c, {{"op", "ensure_mode"}, {"mode", "pos-vel"}})), (Json{{"ensured", true}}));
  EXPECT_EQ(sim->value(0x6060, 0), 1u);
  // Only NMT commands and SDO requests to this node went out.
  for (const auto& f : rig.canfd.received())
    EXPECT_TRUE(f.arbitration_id == 0x000 || f.arbitration_id == 0x604) << test_support::describe(f);

  // Unsupported ops fail with vendor-specific messages; the vel message points to pos_vel or mit.
  EXPECT_EQ(call(*c, {{"op", "vel"}})["error"], "vel is not supported for hexfellow; use pos_vel or mit");
  EXPECT_EQ(call(*c, {{"op", "store_parameters"}})["error"], "store_parameters is not supported for hexfellow");
}

}  // namespace
}  // namespace ops_vm
