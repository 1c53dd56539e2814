// Refused client values per vendor, in process: each vendor's session over the simulated bus with
// a running continuous command. A refused member sends nothing (no mode check, no enable, no
// command) and leaves the running command as it was; the accepted forms still reach the motor.
#include <gtest/gtest.h>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva_tests/vendors/hightorque.hpp"
#include "tessiva_tests/vendors/myactuator.hpp"
#include "tessiva_tests/vendors/robstride.hpp"

namespace ops_test {
namespace {
using tessiva::vendor_name;

const std::string kF32Range = " is out of range -3.4028235e38..=3.4028235e38";

struct Refusal {
  Json request;
  std::string error;
};

// The same requests are refused on every vendor, before the vendor is even asked whether it has
// the op: a refusal never depends on which motor happens to be bound.
const Refusal kRefusals[] = {
    {{{"op", "mit"}, {"pos", "1.0"}, {"kp", "5"}, {"kd", "0.5"}}, "invalid pos: expected a number"},
    {{{"op", "mit"}, {"kp", "5"}, {"kd", "0.5"}}, "invalid kp: expected a number"},
    {{{"op", "mit"}, {"kd", "0.5"}}, "invalid kd: expected a number"},
    {{{"op", "mit"}, {"tau", false}}, "invalid tau: expected a number"},
    {{{"op", "mit"}, {"vel", -1e39}}, "invalid vel: -1e39" + kF32Range},
    {{{"op", "vel"}, {"vel", "1"}}, "invalid vel: expected a number"},
    {{{"op", "vel"}, {"vel", 1e300}, {"continuous", true}}, "invalid vel: 1e300" + kF32Range},
    {{{"op", "pos_vel"}, {"pos", {1, 2}}}, "invalid pos: expected a number"},
    {{{"op", "pos_vel"}, {"vlim", "fast"}}, "invalid vlim: expected a number"},
    {{{"op", "pos_vel"}, {"kp", "10"}}, "invalid kp: expected a number"},
    {{{"op", "pos_vel"}, {"loc_kp", 5e38}}, "invalid loc_kp: 5e38" + kF32Range},
    {{{"op", "force_pos"}, {"ratio", "0.3"}}, "invalid ratio: expected a number"},
    {{{"op", "pos"}, {"pos", "1.0"}}, "invalid pos: expected a number"},
    {{{"op", "pos"}, {"max_speed", true}}, "invalid max_speed: expected a number"},
    {{{"op", "current"}, {"current", 1e40}}, "invalid current: 1e40" + kF32Range},
    {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 4294967296u}},
     "invalid timeout_ms: 4294967296 is out of range 0..=4294967295"},
    {{{"op", "write_register_u32"}, {"rid", 10}, {"value", 1.0}}, "invalid value: expected an integer"},
    {{{"op", "write_register_f32"}, {"rid", 256}}, "invalid rid: 256 is out of range 0..=255"},
    {{{"op", "robstride_write_param"}, {"param_id", "0x1000A"}, {"value", 1}},
     "invalid param_id: invalid integer 0x1000A: number too large to fit in target type"},
    {{{"op", "robstride_write_param"}, {"param_id", -1}, {"value", 1}}, "invalid param_id: -1 is out of range 0..=65535"},
    {{{"op", "robstride_write_param"}, {"param_id", "0x7026"}, {"type", "u16"}, {"value", 65536}},
     "invalid u16 value: 65536 is out of range 0..=65535"},
    {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "I8"}, {"value", 128}},
     "invalid i8 value: 128 is out of range -128..=127"},
    {{{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "i8"}, {"value", "-0x81"}},
     "invalid i8 value: -129 is out of range -128..=127"},
    {{{"op", "robstride_write_param"}, {"type", "u32"}, {"value", "4294967296"}},
     "invalid u32 value: invalid integer 4294967296: number too large to fit in target type"},
};

TEST(VendorRefusals, NothingIsSentAndTheRunningCommandStays) {
  for (Vendor v : tessiva::kAllVendors) {
    for (const auto& c : kRefusals) {
      auto rig = rig_for(v);
      rig->session.active = ses::MitCommand{0.25f, 0.0f, 10.0f, 0.5f, 0.0f};
      const auto before = rig->session.target;
      EXPECT_TRUE(fails_with(rig->run(c.request), c.error)) << vendor_name(v) << " " << c.request.dump();
      EXPECT_TRUE(rig->sent().empty()) << vendor_name(v) << " " << c.request.dump();
      ASSERT_TRUE(rig->session.active.has_value());
      const auto& mit = std::get<ses::MitCommand>(*rig->session.active);
      EXPECT_EQ(mit.pos, 0.25f);
      EXPECT_EQ(mit.kp, 10.0f);
      EXPECT_EQ(rig->session.target, before);
    }
  }
}

TEST(VendorRefusals, AStandbySessionIsNotOpenedForARefusal) {
  // A session that has not opened its bus yet, on a channel that does not exist: the refusal is
  // the answer, and the session is still in standby afterwards.
  for (Vendor v : tessiva::kAllVendors) {
    Target t = target_of(v);
    t.channel = "nocan7";
    t.model = v == Vendor::Damiao ? "4310" : "x";
    SessionCtx session(t);
    bool state_stream = false;
    tessiva::ops::ParamStream params;
    for (const auto& c : kRefusals) {
      const std::string op = c.request["op"];
      const auto r = tessiva::ops::run_op(tessiva::ops::find_op(op),
                                          tessiva::OpArgs{op, c.request, session, state_stream, params, 10});
      EXPECT_TRUE(fails_with(r, c.error)) << vendor_name(v) << " " << c.request.dump();
      EXPECT_FALSE(session.controller) << vendor_name(v) << " " << c.request.dump();
    }
  }
}

TEST(VendorAccepts, NumbersIntegersNullsAndHexTexts) {
  {
    // RobStride MIT with integer numbers and a null member (absent: kd 1). Torque 0 -> 32767 in
    // the identifier; kp 30 of 5000 -> 0x0189, kd 1 of 100 -> 0x028F.
    RobstrideRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "mit"}, {"pos", 0}, {"kp", 30}, {"kd", nullptr}}),
                        Json{{"op", "mit"}, {"continuous", false}}));
    EXPECT_EQ(rig.sent().back(), "x017FFF01#7F FF 7F FF 01 89 02 8F");
  }
  {
    // A parameter addressed by a hexadecimal text, with a negative i8 value.
    RobstrideRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "robstride_write_param"}, {"param_id", "0x7005"}, {"type", "i8"}, {"value", "-0x2"},
                                 {"verify", false}}),
                        Json{{"param_id", 0x7005}, {"type", "i8"}, {"value", "-0x2"}, {"verify", nullptr}}));
    EXPECT_EQ(rig.sent().back(), "x1200FD01#05 70 00 00 FE 00 00 00");
  }
  {
    // HighTorque MIT: an integer position (1 rad -> 1592 = 0x0638).
    HightorqueRig rig;
    EXPECT_TRUE(rig.run({{"op", "mit"}, {"pos", 1}, {"vel", nullptr}}));
    EXPECT_EQ(rig.sent(), std::vector<std::string>{"x00008001#07 35 00 00 00 00 38 06"});
  }
  {
    // MyActuator current as an integer; position move with a null speed limit (the default).
    MyActuatorRig rig;
    EXPECT_TRUE(ok_with(rig.run({{"op", "current"}, {"current", -2}}), Json{{"op", "current"}, {"current", -2.0}}));
    EXPECT_TRUE(ok_with(rig.run({{"op", "pos"}, {"pos", 1}, {"max_speed", nullptr}}),
                        Json{{"op", "pos"}, {"pos", 1.0}, {"max_speed", static_cast<double>(8.726646f)}}));
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"141#A1 00 00 00 38 FF 00 00", "141#A4 00 F4 01 62 16 00 00"}));
  }
}

}  // namespace
}  // namespace ops_test
