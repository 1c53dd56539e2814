// The connection ops against the real kernel: the shipped tessiva on vcan0 (classic) and vcan1
// (CAN FD), simulated motors of every vendor answering over SocketCAN, and a WebSocket client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"
#include "vm_rig.hpp"

namespace connection_vm {
namespace {

using tessiva_vm::call;
using tessiva_vm::Json;
using tessiva_vm::target;
using tessiva_vm::VmRig;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

Json state_once(tessiva_test::WsClient& c) {
  const Json r = call(c, {{"op", "state_once"}});
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  return r.contains("data") ? r["data"]["state"] : Json();
}

// state_once until `ready` holds for the state, the last one either way. What the far end sends
// reaches tessiva through its polling thread, and the live queries wait a fixed short time for
// their answers; an emulated, loaded machine can be late for both, so one miss is retried.
template <class Ready>
Json state_when(tessiva_test::WsClient& c, Ready ready) {
  Json s;
  const auto end = Clock::now() + 10s;
  do {
    s = state_once(c);
    if (s.is_object() && ready(s)) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < end);
  return s;
}

bool has_value(const Json& s) { return s.value("has_value", false); }

// Frames of one description that tessiva put on a bus since `from`.
std::size_t count_sent(const test_support::NodeHost& host, std::size_t from, const std::string& described) {
  const auto frames = host.received();
  std::size_t n = 0;
  for (std::size_t i = from; i < frames.size(); ++i) n += test_support::describe(frames[i]) == described;
  return n;
}

// Reads until a message whose "op" or "type" is `name` arrives; nullopt when none within `timeout`.
std::optional<Json> wait_message(tessiva_test::WsClient& c, const std::string& name,
                                 std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const std::string text = c.next_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (text.empty()) return std::nullopt;
    Json j = Json::parse(text, nullptr, false);
    if (j.is_object() && (j.value("op", "") == name || j.value("type", "") == name)) return j;
  }
  return std::nullopt;
}

TEST(ConnectionVm, StateSnapshotOfEveryVendor) {
  VmRig rig({"--channel", "vcan0"});
  auto dm = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  auto rs = std::make_shared<test_support::SimRobstride>(2);
  auto ma = std::make_shared<test_support::SimMyActuator>(3);
  auto ht = std::make_shared<test_support::SimHightorque>(4);
  auto hf = std::make_shared<test_support::SimHexfellowNode>(5);
  for (auto n : std::initializer_list<std::shared_ptr<test_support::SimNode>>{dm, rs, ma, ht}) rig.can0.attach(n);
  rig.canfd.attach(hf);
  auto c = rig.client();

  // Damiao
  dm->set_temperatures(40, 44);
  ASSERT_EQ(call(*c, target("damiao", 1, 0x11, "4310"))["ok"], true);
  Json s = state_when(*c, has_value);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"arbitration_id", "can_id", "feedback_id", "has_value", "model",
                                               "motor_id", "pos", "status_code", "status_name", "t_mos", "t_rotor",
                                               "torq", "vel", "vendor"}));
  EXPECT_EQ(s["status_name"], "DISABLED");
  EXPECT_EQ(s["t_mos"], 40.0);
  EXPECT_EQ(s["t_rotor"], 44.0);
  EXPECT_EQ(s["arbitration_id"], 0x11);

  // RobStride: nothing cached until the motor has reported.
  ASSERT_EQ(call(*c, target("robstride", 2, 0xFD, "rs-00"))["ok"], true);
  EXPECT_EQ(state_once(*c).dump(), R"({"has_value":false,"vendor":"robstride"})");
  rs->set_status_flags(0b010000);  // stall
  ASSERT_TRUE(rig.can0.send(rs->status_frame()));
  s = state_when(*c, has_value);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"arbitration_id", "device_id", "fault_report", "flags", "has_value",
                                               "pos", "status_code", "t_mos", "torq", "vel", "vendor"}));
  EXPECT_EQ(s["device_id"], 2);
  EXPECT_EQ(s["flags"]["stall"], true);
  EXPECT_EQ(s["t_mos"], 40.0);
  EXPECT_TRUE(s["fault_report"].is_null());
  ASSERT_TRUE(rig.can0.send(rs->fault_frame(1u << 14, 0)));
  s = state_when(*c, [](const Json& j) { return j.contains("fault_report") && !j["fault_report"].is_null(); });
  EXPECT_EQ(s["fault_report"]["fault_raw"], 1u << 14);
  EXPECT_EQ(s["fault_report"]["faults"]["stall_overload"], true);

  // MyActuator: the first read asks, a later one finds the answer cached.
  ma->set_angle_raw(-4500);
  ma->set_temperature(-7);
  ASSERT_EQ(call(*c, target("myactuator", 3, 0, "X8"))["ok"], true);
  (void)state_once(*c);
  s = state_when(*c, has_value);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"arbitration_id", "has_value", "pos", "status_code", "t_mos", "torq",
                                               "vel", "vendor"}));
  EXPECT_EQ(s["arbitration_id"], 0x243);
  EXPECT_EQ(s["t_mos"], -7);
  EXPECT_NEAR(s["pos"].get<double>(), -0.7853982, 1e-6);

  // HighTorque: raw codes and their scaling, byte for byte.
  ht->set_raw(10000, 4000, 250);
  ASSERT_EQ(call(*c, target("hightorque", 4, 1, "hightorque"))["ok"], true);
  EXPECT_EQ(state_when(*c, has_value).dump(),
            R"({"has_value":true,"motor_id":4,"pos":6.2831854820251465,"pos_raw":10000,"status_code":0,)"
            R"("torq":2.5,"tqe_raw":250,"vel":6.2831854820251465,"vel_raw":4000,"vendor":"hightorque"})");

  // HexFellow on the FD interface, refused on a classic transport.
  hf->set_object(0x6061, 0, 0xFF, 1);
  hf->set_object(0x6041, 0, 0x0237, 2);
  ASSERT_EQ(call(*c, target("hexfellow", 5, 0, "hexfellow", "vcan1"))["ok"], true);
  s = state_when(*c, has_value);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"has_value", "mode_display", "pos", "status_code", "statusword", "torq",
                                               "vel", "vendor"}));
  EXPECT_EQ(s["mode_display"], -1);
  EXPECT_EQ(s["statusword"], 0x0237);
  Json classic = target("hexfellow", 5, 0, "hexfellow", "vcan1");
  classic["transport"] = "socketcan";
  ASSERT_EQ(call(*c, classic)["ok"], true);
  EXPECT_EQ(call(*c, {{"op", "state_once"}})["error"], "hexfellow requires transport socketcanfd (or auto)");
}

TEST(ConnectionVm, ActiveCommandFramesOnEveryTick) {
  VmRig rig({"--channel", "vcan0", "--dt-ms", "20"});
  auto dm = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  auto rs = std::make_shared<test_support::SimRobstride>(2);
  auto ma = std::make_shared<test_support::SimMyActuator>(3);
  auto ht = std::make_shared<test_support::SimHightorque>(4);
  auto hf = std::make_shared<test_support::SimHexfellowNode>(5);
  for (auto n : std::initializer_list<std::shared_ptr<test_support::SimNode>>{dm, rs, ma, ht}) rig.can0.attach(n);
  rig.canfd.attach(hf);
  auto c = rig.client();

  for (const auto& k : tessiva_vm::classic_continuous_commands()) {
    SCOPED_TRACE(k.frame);
    ASSERT_EQ(call(*c, k.target)["ok"], true);
    Json motion = k.motion;
    motion["continuous"] = true;
    const Json r = call(*c, motion);
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    const std::size_t from = rig.can0.received().size();
    std::this_thread::sleep_for(500ms);
    // 20 ms ticks: about 25 in 500 ms; a loose floor for a busy machine.
    EXPECT_GE(count_sent(rig.can0, from, k.frame), 5u);
    EXPECT_EQ(call(*c, {{"op", "stop"}})["data"].dump(), R"({"stopped":true})");
    // Frames of the ticks before the stop may still be on their way to the far end; a loop that
    // kept sending would fill the next 200 ms with about ten more.
    std::this_thread::sleep_for(300ms);
    const std::size_t after = rig.can0.received().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_sent(rig.can0, after, k.frame), 0u);
  }

  // HexFellow: each tick is a whole MIT record over SDO on the FD interface.
  ASSERT_EQ(call(*c, target("hexfellow", 5, 0, "hexfellow", "vcan1"))["ok"], true);
  const Json r = call(*c, {{"op", "mit"}, {"pos", 6.2831855}, {"kp", 2.5}, {"kd", 0}, {"continuous", true}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  hf->clear_writes();
  std::this_thread::sleep_for(1s);
  std::size_t kp_writes = 0;
  for (const auto& w : hf->writes()) {
    if (w.index != 0x2003) continue;
    if (w.sub == 1) {
      EXPECT_EQ(w.value, 1u << 21);
    }
    if (w.sub == 4) {
      EXPECT_EQ(w.value, 3u);
      ++kp_writes;
    }
    if (w.sub == 6) {
      EXPECT_EQ(w.value, 1000u);
    }
  }
  EXPECT_GE(kp_writes, 3u);
}

TEST(ConnectionVm, FailedTickIsReportedOnceAndClearsTheCommand) {
  VmRig rig(
      {"--vendor", "hexfellow", "--channel", "vcan1", "--model", "hexfellow", "--motor-id", "5", "--dt-ms", "20"});
  auto hf = std::make_shared<test_support::SimHexfellowNode>(5);
  rig.canfd.attach(hf);
  auto c = rig.client();
  const Json r = call(*c, {{"op", "mit"}, {"continuous", true}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  hf->set_silent(true);
  auto failure = wait_message(*c, "active_tick", 3s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(keys(*failure), (std::vector<std::string>{"error", "ok", "op"}));
  EXPECT_EQ((*failure)["ok"], false);
  EXPECT_FALSE((*failure)["error"].get<std::string>().empty());
  // Not re-sent: no second failure, and the bus stays quiet (once the failed tick's own frames
  // have reached the far end, which an emulated, loaded machine may take a while for).
  std::this_thread::sleep_for(500ms);
  const std::size_t from = rig.canfd.received().size();
  EXPECT_FALSE(wait_message(*c, "active_tick", 700ms));
  EXPECT_EQ(rig.canfd.received().size(), from);
  // The session is still usable.
  hf->set_silent(false);
  EXPECT_EQ(call(*c, {{"op", "ping"}})["data"].dump(), R"({"pong":true,"vendor":"hexfellow"})");
}

TEST(ConnectionVm, RobstrideParameterStream) {
  VmRig rig({"--vendor", "robstride", "--channel", "vcan0", "--model", "rs-00", "--motor-id", "2", "--feedback-id",
             "0xFD", "--dt-ms", "20"});
  auto rs = std::make_shared<test_support::SimRobstride>(2);
  rs->set_param_i8(0x7005, 2);
  rs->set_param_f32(0x7019, -0.5f);
  rig.can0.attach(rs);
  auto c = rig.client();
  const Json r =
      call(*c, Json::parse(R"({"op":"robstride_param_stream","enabled":true,"params":"0x7005,0x7019,0x7FFE",)"
                           R"("interval_ms":100,"timeout_ms":300})"));
  ASSERT_EQ(r["data"].dump(),
            R"({"enabled":true,"interval_ms":100,"params":[28677,28697,32766],"timeout_ms":300,"vendor":"robstride"})");
  auto push = wait_message(*c, "robstride_params", 15s);
  ASSERT_TRUE(push);
  const Json d = (*push)["data"];
  EXPECT_EQ(d["values"].dump(), R"({"mechPos":-0.5,"run_mode":2})");
  EXPECT_EQ(d["params"][0].dump(), R"({"name":"run_mode","ok":true,"param_id":28677,"type":"i8","value":2})");
  EXPECT_EQ(d["params"][2]["type"], "unknown");
  EXPECT_EQ(d["params"][2]["ok"], false);
  EXPECT_EQ(d["motor_id"], 2);
  EXPECT_EQ(d["feedback_id"], 0xFD);
  EXPECT_EQ(d["model"], "rs-00");
  EXPECT_EQ(call(*c, {{"op", "damiao_param_stream"}, {"enabled", true}})["error"],
            "damiao_param_stream requires vendor=damiao");
}

TEST(ConnectionVm, DamiaoStateMany) {
  VmRig rig({"--channel", "vcan0"});  // model auto: the controller opens without a motor
  auto six = std::make_shared<test_support::SimDamiaoMotor>(6, 0x16, "4310");
  auto seven = std::make_shared<test_support::SimDamiaoMotor>(7, 0x27, "4340");
  rig.can0.attach(six);
  rig.can0.attach(seven);
  auto c = rig.client();
  const Json r =
      call(*c, Json::parse(R"({"op":"damiao_state_many","items":[{"esc_id":6},)"
                           R"({"motor_id":"0x7","mst_id":"0x27","model":"4340"},{"motor_id":8}],"timeout_ms":1000})"));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  const Json st = r["data"]["states"];
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0]["has_value"], true);
  EXPECT_EQ(st[0]["arbitration_id"], 0x16);
  EXPECT_EQ(st[0]["model"], "4310");
  EXPECT_EQ(st[1]["has_value"], true);
  EXPECT_EQ(st[1]["arbitration_id"], 0x27);
  EXPECT_EQ(st[1]["model"], "4340");
  EXPECT_EQ(st[2].dump(), R"({"feedback_id":24,"has_value":false,"model":"4310","motor_id":8,"vendor":"damiao"})");
  EXPECT_EQ(call(*c, {{"op", "state_once"}})["error"], "motor not connected");
}

TEST(ConnectionVm, RobstrideSessionOpeningAndClosing) {
  VmRig rig({"--vendor", "robstride", "--channel", "vcan0", "--motor-id", "2", "--feedback-id", "0xFD"});
  auto rs = std::make_shared<test_support::SimRobstride>(2);
  rig.can0.attach(rs);
  auto c = rig.client();
  // Model "auto" is no RobStride model: every op opens, fails to add and drops the controller.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call(*c, {{"op", "ping"}})["error"], "add motor failed: unknown RobStride model: auto");
  ASSERT_EQ(call(*c, {{"op", "set_target"}, {"model", "rs-00"}})["ok"], true);
  EXPECT_EQ(call(*c, {{"op", "ping"}})["data"].dump(),
            R"({"device_id":2,"pong":true,"responder_id":254,"vendor":"robstride"})");
  ASSERT_EQ(call(*c, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  EXPECT_TRUE(rs->enabled());
  // Closing the bus leaves the motor enabled: no stop frame goes out.
  const std::size_t from = rig.can0.received().size();
  EXPECT_EQ(call(*c, {{"op", "close_bus"}})["data"].dump(), R"({"closed":true})");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.can0.received().size(), from);
  EXPECT_TRUE(rs->enabled());
  // "disable" opens the bus again and sends the stop.
  EXPECT_EQ(call(*c, {{"op", "disable"}})["data"].dump(), R"({"disabled":true})");
  EXPECT_FALSE(rs->enabled());
}

TEST(ConnectionVm, HightorqueBindsWithoutSendingAndStopsWithItsDisableFrame) {
  VmRig rig({"--vendor", "hightorque", "--channel", "vcan0", "--motor-id", "4"});
  auto c = rig.client();
  // No motor on the bus at all: the session binds anyway, and nothing goes out.
  EXPECT_EQ(call(*c, {{"op", "poll_feedback_once"}})["data"].dump(), R"({"polled":true})");
  EXPECT_EQ(call(*c, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.can0.received().empty());
  EXPECT_EQ(call(*c, {{"op", "stop"}})["data"].dump(), R"({"stopped":true})");
  ASSERT_TRUE(rig.can0.wait_received([](const motor_core::CanFrame&) { return true; }, 1s));
  EXPECT_EQ(test_support::describe(rig.can0.received().at(0)), "x00008004#01 00 00");
  EXPECT_EQ(call(*c, {{"op", "state_once"}})["data"].dump(), R"({"state":{"has_value":false,"vendor":"hightorque"}})");
}

TEST(ConnectionVm, ABusWaitOnOneConnectionDoesNotDelayAnother) {
  VmRig rig({"--channel", "vcan0", "--dt-ms", "20"});
  auto dm = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  rig.can0.attach(dm);
  auto a = rig.client();
  auto b = rig.client();
  ASSERT_EQ(call(*b, target("damiao", 1, 0x11, "4310"))["ok"], true);
  ASSERT_EQ(call(*b, {{"op", "enable"}})["ok"], true);  // the stream counts only with a bound motor
  ASSERT_EQ(call(*b, {{"op", "state_stream"}, {"enabled", true}})["ok"], true);
  // A RobStride motor that never answers: enabling waits for its acknowledgement on every host ID.
  ASSERT_EQ(call(*a, target("robstride", 9, 0xFD, "rs-00"))["ok"], true);

  std::optional<std::chrono::nanoseconds> held;
  std::atomic<Clock::rep> a_answered{0};
  std::thread slow([&] {
    const auto t0 = Clock::now();
    const Json r = call(*a, {{"op", "enable"}});
    a_answered = Clock::now().time_since_epoch().count();
    held = Clock::now() - t0;
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
  });
  std::this_thread::sleep_for(50ms);
  // B keeps pinging for as long as A's wait lasts. Were B's replies queued behind A's wait, none
  // would come back before A's own answer; how fast each one comes back depends on the machine.
  std::vector<Json> pushes;
  std::vector<Clock::time_point> pongs;
  while (a_answered.load() == 0) {
    EXPECT_EQ(call(*b, {{"op", "ping"}}, 10s, &pushes)["ok"], true);
    pongs.push_back(Clock::now());
    std::this_thread::sleep_for(40ms);
  }
  slow.join();
  ASSERT_TRUE(held);
  EXPECT_GE(*held, 600ms);
  const Clock::time_point a_end{Clock::duration{a_answered.load()}};
  const auto early = std::count_if(pongs.begin(), pongs.end(), [&](auto t) { return t + 100ms < a_end; });
  EXPECT_GE(early, 2) << "of " << pongs.size() << " pongs";
  std::size_t states = 0;
  for (const auto& p : pushes) states += p.value("type", "") == "state";
  EXPECT_GE(states, 2u);  // one push per 100 ms of B's ticks
}

}  // namespace
}  // namespace connection_vm
