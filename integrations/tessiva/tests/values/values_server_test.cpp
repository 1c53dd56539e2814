// Client values that would reach a motor, through the real tessiva program over WebSocket: a
// Damiao motor behind the serial bridge on a pseudo-terminal records every frame the server sends.
// A value that cannot be sent as asked is refused with a text naming it, before any bus is opened;
// nothing reaches the wire, and the running command and the target stay as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/pty_bridge.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/damiao_bridge.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace values_server_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kF32Range = " is out of range -3.4028235e38..=3.4028235e38";

using Server = tessiva_test::ServerWithClient;

// The continuous-command tests count re-sends on 20 ms ticks, so the rigs here name the period.
using tessiva_test::DamiaoBridge;

struct Refusal {
  Json request;
  std::string error;
};

// Every member that puts a value into a motor, refused before the bus: the session has not
// opened the bridge yet, and nothing reaches it.
const Refusal kRefusals[] = {
    // Motion numbers: not numbers, or beyond single precision.
    {{{"op", "mit"}, {"pos", "1.0"}, {"kp", "5"}, {"kd", "0.5"}}, "invalid pos: expected a number"},
    {{{"op", "mit"}, {"kp", "5"}}, "invalid kp: expected a number"},
    {{{"op", "mit"}, {"kd", true}}, "invalid kd: expected a number"},
    {{{"op", "mit"}, {"tau", {1}}}, "invalid tau: expected a number"},
    {{{"op", "MIT"}, {"vel", 1e300}}, "invalid vel: 1e300" + kF32Range},
    {{{"op", "vel"}, {"vel", "2"}}, "invalid vel: expected a number"},
    {{{"op", "pos_vel"}, {"pos", -1e39}}, "invalid pos: -1e39" + kF32Range},
    {{{"op", "pos-vel"}, {"vlim", Json::object()}}, "invalid vlim: expected a number"},
    {{{"op", "pos_vel"}, {"loc_kp", "3"}}, "invalid loc_kp: expected a number"},
    {{{"op", "force_pos"}, {"ratio", "0.5"}}, "invalid ratio: expected a number"},
    {{{"op", "force-pos"}, {"pos", 1}, {"vlim", 4e38}}, "invalid vlim: 4e38" + kF32Range},
    // Register writes and the CAN time-out written into the motor.
    {{{"op", "write_register_u32"}, {"rid", 9}, {"value", 4294967296u}},
     "invalid value: 4294967296 is out of range 0..=4294967295"},
    {{{"op", "write_register_u32"}, {"rid", 9}, {"value", -5}}, "invalid value: -5 is out of range 0..=4294967295"},
    {{{"op", "write_register_u32"}, {"rid", 9}, {"value", "20"}}, "invalid value: expected an integer"},
    {{{"op", "write_register_f32"}, {"rid", 6}, {"value", "1.5"}}, "invalid value: expected a number"},
    {{{"op", "write_register_f32"}, {"rid", 277}, {"value", 1.5}}, "invalid rid: 277 is out of range 0..=255"},
    {{{"op", "write_register_f32"}, {"rid", "0x"}, {"value", 1.5}},
     "invalid rid: invalid integer 0x: cannot parse integer from empty string"},
    {{{"op", "write_register_u32"}, {"rid", 2.0}, {"value", 1}}, "invalid rid: expected an integer"},
    {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 5000000000u}},
     "invalid timeout_ms: 5000000000 is out of range 0..=4294967295"},
    {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 50.5}}, "invalid timeout_ms: expected an integer"},
    // The MyActuator set-points and the RobStride parameter write, whatever the session's vendor.
    {{{"op", "pos"}, {"pos", "1.0"}}, "invalid pos: expected a number"},
    {{{"op", "pos"}, {"max_speed", 1e39}}, "invalid max_speed: 1e39" + kF32Range},
    {{{"op", "current"}, {"current", "2"}}, "invalid current: expected a number"},
    {{{"op", "robstride_write_param"}, {"param_id", "0x702A"}, {"type", "u8"}, {"value", 300}},
     "invalid u8 value: 300 is out of range 0..=255"},
    {{{"op", "robstride_write_param"}, {"param_id", 70000}, {"value", 1}},
     "invalid param_id: 70000 is out of range 0..=65535"},
};

TEST(Values, RefusedBeforeAnyBusIsOpened) {
  // Targets whose bus cannot be opened here: a refused value is answered with its own text, not
  // with the opening's, because the bus is never tried.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--vendor", "robstride", "--channel", "can0"},
        {"--vendor", "myactuator", "--channel", "can0"},
        {"--vendor", "hexfellow", "--channel", "can0"},
        {"--vendor", "hightorque", "--channel", "can0"},
        {"--vendor", "damiao", "--transport", "dm-serial", "--serial-port", "/nonexistent/tty", "--model", "4310"}}) {
    Server s(args);
    for (const auto& c : kRefusals)
      EXPECT_EQ(s.call(c.request).value("error", ""), c.error) << args[1] << " " << c.request.dump();
    // A valid request does try the bus, and fails there.
    const std::string opening = s.call({{"op", "mit"}, {"pos", 1}}).value("error", "");
    EXPECT_FALSE(opening.empty());
    EXPECT_FALSE(opening.starts_with("invalid ")) << opening;
  }
}

TEST(DamiaoValues, RefusedWithNothingOnTheWire) {
  DamiaoBridge rig({"--dt-ms", "20"});
  for (const auto& c : kRefusals) {
    const Json r = rig.server->call(c.request);
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    EXPECT_EQ(r.value("error", ""), c.error) << c.request.dump();
    std::string op = c.request["op"];
    for (auto& ch : op) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.value("op", ""), op);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.frames().empty()) << rig.frames().front();
  // The same refusals on an open bus with an enabled motor send nothing either.
  ASSERT_EQ(rig.server->call({{"op", "enable"}})["ok"], true);
  const std::size_t n = rig.frames_since(0, 1).size();
  for (const auto& c : kRefusals) EXPECT_EQ(rig.server->call(c.request).value("error", ""), c.error);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.count(), n);
}

TEST(DamiaoValues, ARefusedMitLeavesTheRunningCommandAsItWas) {
  DamiaoBridge rig({"--dt-ms", "20"});
  // pos 1 of ±12.5 -> 0x8A3C, kp 50 -> 409, kd 0.5 -> 409, tau -1 of ±10 -> 1842.
  const std::string old_frame = "001#8A 3C 7F F1 99 19 97 32";
  Json r = rig.server->call({{"op", "mit"}, {"pos", 1.0}, {"kp", 50}, {"kd", 0.5}, {"tau", -1}, {"continuous", true}});
  ASSERT_EQ(r["data"], (Json{{"op", "mit"}, {"continuous", true}})) << r.dump();
  ASSERT_TRUE(rig.bridge->wait_frames(4, 2000ms));  // the mode check, the command, re-sends

  // The example of a client sending its numbers as texts: once this answered ok and sent
  // position 0 with kp 30 and kd 1.
  r = rig.server->call({{"op", "mit"}, {"pos", "2.0"}, {"kp", "5"}, {"kd", "0.5"}, {"continuous", true}});
  EXPECT_EQ(r["error"], "invalid pos: expected a number") << r.dump();
  const std::size_t from = rig.count();
  std::this_thread::sleep_for(300ms);
  const auto after = rig.frames_since(from, 3);
  ASSERT_GE(after.size(), 3u);  // 20 ms ticks: about 15 in 300 ms; a loose floor for a busy machine
  for (const auto& f : after) EXPECT_EQ(f, old_frame);

  // A valid one replaces it; "null" is absent and takes the default (velocity 0, torque 0).
  r = rig.server->call({{"op", "mit"}, {"pos", -1}, {"vel", nullptr}, {"kp", 50}, {"kd", 0.5}, {"tau", nullptr},
                        {"continuous", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::size_t later = rig.count();
  std::this_thread::sleep_for(200ms);
  const auto replaced = rig.frames_since(later, 2);
  ASSERT_FALSE(replaced.empty());
  for (const auto& f : replaced) EXPECT_EQ(f, "001#75 C2 7F F1 99 19 97 FF");
  EXPECT_EQ(rig.server->call({{"op", "stop"}})["ok"], true);
}

TEST(DamiaoValues, AcceptedFormsReachTheMotor) {
  DamiaoBridge rig({"--dt-ms", "20"});
  struct Case {
    Json request;
    Json data;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      // Integers are numbers too; null is absent. Each motion op switches the mode first.
      {{{"op", "vel"}, {"vel", -3}},
       {{"op", "vel"}, {"continuous", false}},
       {"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 03 00 00 00", "7FF#01 00 33 0A 00 00 00 00",
        "201#00 00 40 C0 00 00 00 00"}},
      {{{"op", "pos_vel"}, {"pos", 2}, {"vlim", nullptr}},
       {{"op", "pos_vel"}, {"continuous", false}},
       {"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 02 00 00 00", "7FF#01 00 33 0A 00 00 00 00",
        "101#00 00 00 40 00 00 80 3F"}},
      {{{"op", "write_register_f32"}, {"rid", "0x06"}, {"value", 12}}, {{"rid", 6}, {"value", 12.0}},
       {"7FF#01 00 55 06 00 00 40 41"}},
      {{{"op", "write_register_u32"}, {"rid", "9"}, {"value", 4294967295u}}, {{"rid", 9}, {"value", 4294967295u}},
       {"7FF#01 00 55 09 FF FF FF FF"}},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", nullptr}}, {{"timeout_ms", 1000}, {"reg9_value", 20000}},
       {"7FF#01 00 55 09 20 4E 00 00"}},
  };
  for (const auto& c : cases) {
    const std::size_t n = rig.count();
    const Json r = rig.server->call(c.request);
    EXPECT_EQ(r["data"], c.data) << r.dump();
    EXPECT_EQ(rig.frames_since(n, c.frames.size()), c.frames) << c.request.dump();
  }
  // A write of the wrong type for the register names the register's own type.
  EXPECT_EQ(rig.server->call({{"op", "write_register_u32"}, {"rid", 6}, {"value", 1}})["error"],
            "register 6 expects float");
  EXPECT_EQ(rig.server->call({{"op", "write_register_f32"}, {"rid", 9}, {"value", 1}})["error"],
            "register 9 expects uint32");
}

TEST(DamiaoValues, SetTargetKeepsItsTargetWhenAnIdIsRefused) {
  DamiaoBridge rig({"--dt-ms", "20"});
  const Refusal cases[] = {
      {{{"op", "set_target"}, {"motor_id", 70000}}, "invalid motor_id: 70000 is out of range 0..=65535"},
      {{{"op", "set_target"}, {"motor_id", -1}}, "invalid motor_id: -1 is out of range 0..=65535"},
      {{{"op", "set_target"}, {"motor_id", "0x"}},
       "invalid motor_id: invalid integer 0x: cannot parse integer from empty string"},
      {{{"op", "set_target"}, {"motor_id", 2.5}}, "invalid motor_id: expected an integer"},
      {{{"op", "set_target"}, {"motor_id", true}}, "invalid motor_id: expected an integer"},
      {{{"op", "set_target"}, {"channel", "can9"}, {"feedback_id", {17}}}, "invalid feedback_id: expected an integer"},
      {{{"op", "set_target"}, {"feedback_id", "0X11"}},
       "invalid feedback_id: invalid integer 0X11: invalid digit found in string"},
  };
  // A running command and an open bus survive the refusals (set_target would close the bus).
  ASSERT_EQ(rig.server->call({{"op", "vel"}, {"vel", 1.0}, {"continuous", true}})["ok"], true);
  for (const auto& c : cases) EXPECT_EQ(rig.server->call(c.request).value("error", ""), c.error) << c.request.dump();
  const Json caps = rig.server->call({{"op", "capabilities"}});
  EXPECT_EQ(caps["data"]["default_target"]["channel"], "can0");
  EXPECT_EQ(caps["data"]["default_target"]["motor_id"], 1);
  EXPECT_EQ(caps["data"]["default_target"]["feedback_id"], 0x11);
  const std::size_t from = rig.count();
  std::this_thread::sleep_for(200ms);
  const auto resent = rig.frames_since(from, 2);
  ASSERT_FALSE(resent.empty());
  for (const auto& f : resent) EXPECT_EQ(f, "201#00 00 80 3F 00 00 00 00");

  // The accepted forms: a number, a hexadecimal text; null keeps the current ID.
  const Json r = rig.server->call({{"op", "set_target"}, {"motor_id", "0x20"}, {"feedback_id", nullptr}});
  EXPECT_EQ(r["data"]["motor_id"], 32) << r.dump();
  EXPECT_EQ(r["data"]["feedback_id"], 0x11);
  EXPECT_EQ(rig.server->call({{"op", "set_target"}, {"motor_id", 65535}})["data"]["motor_id"], 65535);
}

TEST(DamiaoValues, SetIdRefusesIdsBeforeOpeningItsBus) {
  auto bridge = test_support::PtyBridge::open();
  auto motor = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  motor->set_ids_follow_writes(true);
  bridge->attach(motor);
  Server s({"--transport", "dm-serial", "--serial-port", bridge->path(), "--model", "4310"});
  const Refusal cases[] = {
      // "seven" once fell back to the target's motor ID.
      {{{"op", "set_id"}, {"old_motor_id", "seven"}, {"new_motor_id", 2}},
       "invalid old_motor_id: invalid integer seven: invalid digit found in string"},
      {{{"op", "set_id"}, {"new_motor_id", 70000}}, "invalid new_motor_id: 70000 is out of range 0..=65535"},
      {{{"op", "set_id"}, {"new_feedback_id", -1}}, "invalid new_feedback_id: -1 is out of range 0..=65535"},
      {{{"op", "set_id"}, {"old_feedback_id", 1.5}}, "invalid old_feedback_id: expected an integer"},
      {{{"op", "set_id"}, {"vendor", "robstride"}, {"feedback_id", "0xFD "}},
       "invalid feedback_id: invalid integer 0xFD : invalid digit found in string"},
      {{{"op", "set_id"}, {"vendor", "robstride"}, {"old_motor_id", 3}, {"new_motor_id", 65536}},
       "invalid new_motor_id: 65536 is out of range 0..=65535"},
      // In range for the field, out of range for RobStride: its own check follows.
      {{{"op", "set_id"}, {"vendor", "robstride"}, {"old_motor_id", 3}, {"new_motor_id", 256}},
       "robstride new_motor_id must be 1..255, got 256"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.call(c.request).value("error", ""), c.error) << c.request.dump();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(bridge->received_frames().empty());
  EXPECT_EQ(motor->motor_id(), 1);

  // Texts and numbers are both IDs; null is absent (the old feedback ID is kept).
  const Json r = s.call({{"op", "set_id"}, {"old_motor_id", "0x1"}, {"new_motor_id", "0x2"},
                         {"new_feedback_id", nullptr}, {"verify", false}, {"store", false}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["new_motor_id"], 2);
  EXPECT_EQ(r["data"]["new_feedback_id"], 0x11);
  bridge->wait_frames(1, 500ms);
  std::vector<std::string> frames;
  for (const auto& f : bridge->received_frames()) frames.push_back(test_support::describe(f));
  EXPECT_EQ(frames, std::vector<std::string>{"7FF#01 00 55 08 02 00 00 00"});
}

}  // namespace
}  // namespace values_server_test
