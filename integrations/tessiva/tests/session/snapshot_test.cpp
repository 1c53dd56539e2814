// State and parameter snapshots of every vendor, read from simulated motors.
#include <gtest/gtest.h>

#include "tessiva/session/session.hpp"
#include "tessiva_tests/session_rig.hpp"
#include "test_support/eventually.hpp"

namespace tessiva::session {
namespace {

using namespace std::chrono_literals;

// Collects the object's keys in iteration order; the expected lists below are alphabetical, so
// comparisons rely on Json yielding them in that order.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Snapshots until `ready` holds for one (frames put on the bus reach the motor through the
// controller's polling thread, which a loaded machine may run late); the last one either way.
template <class Ready>
Json snapshot_when(SessionCtx& s, Ready ready) {
  Json snap;
  // eventually reruns the lambda until ready returns true; snap keeps the last result even if it
  // never does.
  test_support::eventually([&] {
    snap = s.build_state_snapshot().value();
    return ready(snap);
  });
  return snap;
}

TEST(StateSnapshot, DamiaoKeysAndValues) {
  Rig rig;
  // Motor 3 answers on feedback id 0x13, so the snapshot reports arbitration_id 0x13 and can_id 3;
  // status 1 is named ENABLED.
  auto s = rig.damiao_session(3, 0x13, "4310");
  rig.damiao->set_status(1);
  rig.damiao->set_temperatures(41, 43);
  auto snap = s.build_state_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(keys(*snap), (std::vector<std::string>{"arbitration_id", "can_id", "feedback_id", "has_value", "model",
                                                   "motor_id", "pos", "status_code", "status_name", "t_mos", "t_rotor",
                                                   "torq", "vel", "vendor"}));
  EXPECT_EQ((*snap)["vendor"], "damiao");
  EXPECT_EQ((*snap)["has_value"], true);
  EXPECT_EQ((*snap)["motor_id"], 3);
  EXPECT_EQ((*snap)["feedback_id"], 0x13);
  EXPECT_EQ((*snap)["model"], "4310");
  EXPECT_EQ((*snap)["arbitration_id"], 0x13);
  EXPECT_EQ((*snap)["can_id"], 3);
  EXPECT_EQ((*snap)["status_code"], 1);
  EXPECT_EQ((*snap)["status_name"], "ENABLED");
  EXPECT_EQ((*snap)["t_mos"], 41.0);
  EXPECT_EQ((*snap)["t_rotor"], 43.0);
  // The simulated position is never set, so pos stays near zero.
  EXPECT_NEAR((*snap)["pos"].get<double>(), 0.0, 0.001);
}

TEST(StateSnapshot, AbsentWhenNobodyAnswers) {
  {
    Rig rig;
    auto s = rig.damiao_session(1, 0x11, "4310");
    // With a silent damiao the snapshot waits at least 115 ms before it reports only has_value
    // false and the vendor.
    rig.damiao->set_silent(true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()), R"({"has_value":false,"vendor":"damiao"})");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 115ms);
  }
  {
    Rig rig;
    // No status frame has been injected, so nothing is cached and the snapshot has no value
    // without silencing the motor.
    auto s = rig.robstride_session(1, 0xFD, "rs-00");
    EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()), R"({"has_value":false,"vendor":"robstride"})");
  }
  {
    Rig rig;
    auto s = rig.myactuator_session(1);
    rig.myactuator->set_silent(true);
    EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()), R"({"has_value":false,"vendor":"myactuator"})");
  }
  {
    Rig rig;
    auto [s, node] = rig.hexfellow_session(1);
    node->set_silent(true);
    EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()), R"({"has_value":false,"vendor":"hexfellow"})");
  }
  {
    Rig rig;
    // Without the sim flag that the scaling test passes, nothing answers, and the read takes at
    // least 48 ms before the snapshot comes back without a value.
    auto s = rig.hightorque_session(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()), R"({"has_value":false,"vendor":"hightorque"})");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 48ms);
  }
}

TEST(StateSnapshot, HightorqueScalesRawValues) {
  Rig rig;
  auto s = rig.hightorque_session(1, /*sim=*/true);
  // The expected JSON shows the scales: raw position 10000 gives 2π rad, raw velocity 4000 gives
  // 2π rad/s, and raw torque 250 gives 2.5.
  rig.hightorque->set_raw(10000, 4000, 250);
  EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()),
            R"({"has_value":true,"motor_id":1,"pos":6.2831854820251465,"pos_raw":10000,"status_code":0,)"
            R"("torq":2.5,"tqe_raw":250,"vel":6.2831854820251465,"vel_raw":4000,"vendor":"hightorque"})");
  // The request went out as 17 01 and six zero bytes.
  ASSERT_FALSE(rig.hightorque->commands().empty());
  EXPECT_EQ(test_support::describe(rig.hightorque->commands().back()), "x00008001#17 01 00 00 00 00 00 00");

  // Negative raw values are reported signed, unchanged.
  rig.hightorque->set_raw(-1, -2, -3);
  const Json neg = s.build_state_snapshot().value();
  EXPECT_EQ(neg["pos_raw"], -1);
  EXPECT_EQ(neg["vel_raw"], -2);
  EXPECT_EQ(neg["tqe_raw"], -3);
}

TEST(StateSnapshot, HexfellowConvertsTurnsAndTorque) {
  Rig rig;
  auto [s, node] = rig.hexfellow_session(2);
  // The mode byte 0xFD is read as a signed byte and gives mode_display -3; statusword 0x0637
  // appears as 1591.
  node->set_object(0x6061, 0, 0xFD, 1);  // vendor mode -3
  node->set_object(0x6041, 0, 0x0637, 2);
  // One turn (1<<21) gives 2π rad and -(1<<21) gives -2π rad/s; torque 1500 gives 1.5.
  node->set_object(0x6064, 0, 1u << 21);  // one turn
  node->set_object(0x606C, 0, static_cast<std::uint32_t>(-(1 << 21)));
  node->set_object(0x6077, 0, 1500, 2);
  EXPECT_EQ(protocol::to_json_text(s.build_state_snapshot().value()),
            R"({"has_value":true,"mode_display":-3,"pos":6.2831854820251465,"status_code":0,"statusword":1591,)"
            R"("torq":1.5,"vel":-6.2831854820251465,"vendor":"hexfellow"})");
  // The heartbeat only changes status_code once the polling thread has handled it, so the test
  // waits for a non-zero value, here 0x7F.
  rig.hub->inject(node->heartbeat());
  EXPECT_EQ(snapshot_when(s, [](const Json& j) { return j.value("status_code", 0) != 0; })["status_code"], 0x7F);
}

TEST(StateSnapshot, MyActuatorReadsTheCachedStatus) {
  Rig rig;
  auto s = rig.myactuator_session(1);
  // The expected values show the scales: raw angle 9000 gives π/2 rad, speed -180 gives -π rad/s,
  // current 150 gives torq 1.5, and the temperature stays signed at -5.
  rig.myactuator->set_angle_raw(9000);
  rig.myactuator->set_speed_raw(-180);
  rig.myactuator->set_current_raw(150);
  rig.myactuator->set_temperature(-5);
  (void)s.build_state_snapshot();  // the first one may only have asked
  const Json snap = snapshot_when(s, [](const Json& j) { return j.value("has_value", false); });
  EXPECT_EQ(keys(snap), (std::vector<std::string>{"arbitration_id", "has_value", "pos", "status_code", "t_mos", "torq",
                                                  "vel", "vendor"}));
  EXPECT_EQ(snap["arbitration_id"], 0x241);
  EXPECT_EQ(snap["status_code"], 0x9C);
  EXPECT_EQ(snap["t_mos"], -5);
  EXPECT_EQ(snap["torq"], 1.5);
  EXPECT_NEAR(snap["pos"].get<double>(), 1.5707963, 1e-6);
  EXPECT_NEAR(snap["vel"].get<double>(), -3.1415926, 1e-6);
  // Each snapshot asked for the status (9C) and the multi-turn angle (92).
  const auto codes = rig.myactuator->received_codes();
  // Only the first four codes are checked, because the polling in snapshot_when may add further
  // requests.
  EXPECT_EQ(std::vector<std::uint8_t>(codes.begin(), codes.begin() + 4),
            (std::vector<std::uint8_t>{0x9C, 0x92, 0x9C, 0x92}));
}

TEST(StateSnapshot, RobstrideStateFlagsAndFaultReport) {
  Rig rig;
  auto s = rig.robstride_session(1, 0xFD, "rs-00");
  rig.robstride->set_status_flags(0b100001);  // uncalibrated (bit 21) and under-voltage (bit 16)
  // The injected status frame fills the cache that the snapshot reads; until the polling thread
  // handles it, has_value stays false.
  rig.hub->inject(rig.robstride->status_frame());
  Json snap = snapshot_when(s, [](const Json& j) { return j.value("has_value", false); });
  EXPECT_EQ(keys(snap), (std::vector<std::string>{"arbitration_id", "device_id", "fault_report", "flags", "has_value",
                                                  "pos", "status_code", "t_mos", "torq", "vel", "vendor"}));
  EXPECT_EQ(snap["device_id"], 1);
  EXPECT_EQ(snap["status_code"], 0);
  EXPECT_EQ(snap["t_mos"], 40.0);
  // No fault frame has arrived yet, so fault_report is present but null.
  EXPECT_TRUE(snap["fault_report"].is_null());
  EXPECT_EQ(protocol::to_json_text(snap["flags"]),
            R"({"magnetic_encoder_fault":false,"overcurrent":false,"overtemperature":false,"stall":false,)"
            R"("uncalibrated":true,"undervoltage":true})");

  // The fault word (1<<16)|1 = 65537 sets overtemperature and phase_a_overcurrent; warning 1 sets
  // overtemperature_warning.
  rig.hub->inject(rig.robstride->fault_frame((1u << 16) | 1u, 1u));
  snap = snapshot_when(s, [](const Json& j) { return j.contains("fault_report") && !j["fault_report"].is_null(); });
  EXPECT_EQ(protocol::to_json_text(snap["fault_report"]),
            R"({"fault_raw":65537,"faults":{"driver_fault":false,"encoder_uncalibrated":false,)"
            R"("hardware_id_fault":false,"overtemperature":true,"overvoltage":false,"phase_a_overcurrent":true,)"
            R"("phase_b_overcurrent":false,"phase_c_overcurrent":false,"position_init_fault":false,)"
            R"("stall_overload":false,"undervoltage":false},"warning_raw":1,)"
            R"("warnings":{"overtemperature_warning":true}})");
}

TEST(StateSnapshot, RobstridePollFailureFailsTheSnapshot) {
  Rig rig;
  auto s = rig.robstride_session(1, 0xFD, "rs-00");
  // controller_as returns the open controller as the robstride type; the dereference assumes the
  // session holds one.
  auto c = *s.controller_as<std::shared_ptr<motor_vendor_robstride::RobstrideController>>();
  (void)c->close_bus();  // the polling thread is gone; the bus refuses every read
  auto snap = s.build_state_snapshot();
  // A closed bus turns the snapshot into an error rather than a has_value false result.
  ASSERT_FALSE(snap);
  EXPECT_FALSE(snap.error().empty());
}

TEST(StateSnapshot, NotConnectedCases) {
  SessionCtx none(Target{});
  EXPECT_EQ(none.build_state_snapshot().error(), "motor not connected");
  Rig rig;
  // A session opened with model "auto" has no motor to read.
  auto autos = rig.damiao_session(1, 0x11, "auto");
  EXPECT_EQ(autos.build_state_snapshot().error(), "motor not connected");
  // A motor of another vendor than the open controller is never read.
  Rig other;
  auto mixed = other.damiao_session(1, 0x11, "4310");
  mixed.motor = MotorHandle(tessiva::vendors::hightorque::MotorId{1});
  EXPECT_EQ(mixed.build_state_snapshot().error(), "motor not connected");
}

// ---------------------------------------------------------------------------------------------
// Parameter snapshot

TEST(ParamSnapshot, DamiaoRegistersByLowByte) {
  Rig rig;
  auto s = rig.damiao_session(1, 0x11, "4310");
  // Registers are addressed by the low byte of each id: 0x150 reads rid 0x50 (80, p_m), and 0x2F
  // (47) is unknown and becomes an ok false item.
  rig.damiao->set_register_u32(10, 3);
  rig.damiao->set_register_f32(0x50, 0.25f);
  rig.damiao->set_register_f32(54, 1.5f);
  rig.damiao->set_register_f32(56, 2.5f);
  // params keeps the request order; values is keyed by name, so rids 54 and 56 both named m_off
  // leave the later 2.5.
  const std::uint16_t ids[] = {0x0A, 0x150, 0x2F, 54, 56};
  // Every read is answered at once; the time-out is only room for a loaded machine.
  const Json snap = s.build_param_snapshot(ids, 1000).value();
  EXPECT_EQ(protocol::to_json_text(snap),
            R"({"feedback_id":17,"model":"4310","motor_id":1,"params":[)"
            R"({"name":"CTRL_MODE","ok":true,"rid":10,"type":"u32","value":3},)"
            R"({"name":"p_m","ok":true,"rid":80,"type":"f32","value":0.25},)"
            R"({"error":"unknown damiao register rid 47","name":"unknown","ok":false,"rid":47,"type":"unknown"},)"
            R"({"name":"m_off","ok":true,"rid":54,"type":"f32","value":1.5},)"
            R"({"name":"m_off","ok":true,"rid":56,"type":"f32","value":2.5}],)"
            R"("values":{"CTRL_MODE":3,"m_off":2.5,"p_m":0.25},"vendor":"damiao"})");
}

TEST(ParamSnapshot, DamiaoReadFailureIsAnItem) {
  Rig rig;
  auto s = rig.damiao_session(1, 0x11, "4310");
  rig.damiao->set_silent(true);
  const std::uint16_t ids[] = {0x15};
  // With a 20 ms time-out and no answer, the item keeps the known name and type but has no value,
  // and values stays empty.
  const Json snap = s.build_param_snapshot(ids, 20).value();
  const Json item = snap["params"][0];
  EXPECT_EQ(item["ok"], false);
  EXPECT_EQ(item["name"], "PMAX");
  EXPECT_EQ(item["type"], "f32");
  EXPECT_FALSE(item.contains("value"));
  EXPECT_FALSE(item["error"].get<std::string>().empty());
  EXPECT_EQ(snap["values"], Json::object());
}

TEST(ParamSnapshot, RobstrideKnownUnknownAndSilent) {
  Rig rig;
  auto s = rig.robstride_session(1, 0xFD, "rs-00");
  rig.robstride->set_param_i8(0x7005, -1);
  rig.robstride->set_param_f32(0x7019, 1.5f);
  // An id outside the driver's table that answers gets name "unknown", the type of its reply, and
  // a hex key "0x7FFF" in values.
  rig.robstride->set_param_u32(0x7FFF, 7);  // not in the driver's table, but the motor answers
  const std::uint16_t ids[] = {0x7005, 0x7019, 0x7FFF, 0x7FFE};
  // Room for a loaded machine; only the silent 0x7FFE waits it out.
  const Json snap = s.build_param_snapshot(ids, 500).value();
  ASSERT_EQ(snap["params"].size(), 4u);
  // param_id is printed in decimal: 28677 is 0x7005.
  EXPECT_EQ(protocol::to_json_text(snap["params"][0]),
            R"({"name":"run_mode","ok":true,"param_id":28677,"type":"i8","value":-1})");
  EXPECT_EQ(protocol::to_json_text(snap["params"][1]),
            R"({"name":"mechPos","ok":true,"param_id":28697,"type":"f32","value":1.5})");
  EXPECT_EQ(protocol::to_json_text(snap["params"][2]), R"({"name":"unknown","ok":true,"param_id":32767,"type":"u32","value":7})");
  // An unknown id that never answers has type "unknown" as well as an error.
  const Json silent = snap["params"][3];
  EXPECT_EQ(silent["name"], "unknown");
  EXPECT_EQ(silent["type"], "unknown");
  EXPECT_EQ(silent["ok"], false);
  EXPECT_FALSE(silent["error"].get<std::string>().empty());
  EXPECT_EQ(protocol::to_json_text(snap["values"]), R"({"0x7FFF":7,"mechPos":1.5,"run_mode":-1})");
  EXPECT_EQ(snap["vendor"], "robstride");
  EXPECT_EQ(snap["feedback_id"], 0xFD);
}

TEST(ParamSnapshot, OtherVendorsAndNoMotor) {
  const std::uint16_t ids[] = {1};
  SessionCtx none(Target{});
  // The motor check comes before the vendor check; every other vendor is refused with the same
  // text.
  EXPECT_EQ(none.build_param_snapshot(ids, 20).error(), "motor not connected");
  Rig rig;
  auto [hex, node] = rig.hexfellow_session(1);
  EXPECT_EQ(hex.build_param_snapshot(ids, 20).error(), "param stream is supported for damiao and robstride");
  Rig rig2;
  auto ht = rig2.hightorque_session(1);
  EXPECT_EQ(ht.build_param_snapshot(ids, 20).error(), "param stream is supported for damiao and robstride");
  Rig rig3;
  auto ma = rig3.myactuator_session(1);
  EXPECT_EQ(ma.build_param_snapshot(ids, 20).error(), "param stream is supported for damiao and robstride");
}

}  // namespace
}  // namespace tessiva::session
