// Refused client values against the real kernel: the shipped tessiva re-sends a continuous command
// on vcan0 (classic) or vcan1 (CAN FD) to a simulated motor of each SocketCAN vendor, and requests
// whose values cannot be sent as asked are refused in between. Only the running command's frames
// reach the bus: no mode check, no enable, no other command.
#include <gtest/gtest.h>

#include <thread>

#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"
#include "vm_rig.hpp"

namespace values_vm {
namespace {

using tessiva_vm::call;
using tessiva_vm::Json;
using tessiva_vm::target;
using tessiva_vm::VmRig;
using namespace std::chrono_literals;

struct Refusal {
  Json request;
  std::string error;
};

TEST(ValuesVm, RefusalsLeaveOnlyTheRunningCommandOnTheBus) {
  VmRig rig({"--channel", "vcan0", "--dt-ms", "20"});
  rig.can0.attach(std::make_shared<test_support::SimRobstride>(2));
  rig.can0.attach(std::make_shared<test_support::SimMyActuator>(3));
  rig.can0.attach(std::make_shared<test_support::SimHightorque>(4));
  auto c = rig.client();

  // Refused on every vendor; some of them (pos, current, the parameter write) are refused before
  // the vendor would have answered that it has no such op.
  const std::vector<Refusal> common = {
      {{{"op", "mit"}, {"pos", "1.0"}, {"kp", "5"}, {"kd", "0.5"}, {"continuous", true}},
       "invalid pos: expected a number"},
      {{{"op", "vel"}, {"vel", 1e300}, {"continuous", true}},
       "invalid vel: 1e300 is out of range -3.4028235e38..=3.4028235e38"},
      {{{"op", "pos"}, {"pos", "1.0"}}, "invalid pos: expected a number"},
      {{{"op", "current"}, {"current", "2"}}, "invalid current: expected a number"},
      {{{"op", "robstride_write_param"}, {"param_id", "0x702A"}, {"type", "u8"}, {"value", 300}},
       "invalid u8 value: 300 is out of range 0..=255"},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 4294967296u}},
       "invalid timeout_ms: 4294967296 is out of range 0..=4294967295"},
      {{{"op", "set_target"}, {"motor_id", 70000}}, "invalid motor_id: 70000 is out of range 0..=65535"},
  };

  for (const auto& k : tessiva_vm::classic_continuous_commands()) {
    if (k.target["vendor"] == "damiao") continue;  // refused values on Damiao: over the serial bridge natively
    SCOPED_TRACE(k.frame);
    ASSERT_EQ(call(*c, k.target)["ok"], true);
    Json motion = k.motion;
    motion["continuous"] = true;
    const Json r = call(*c, motion);
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    std::this_thread::sleep_for(100ms);
    const std::size_t from = rig.can0.received().size();
    for (const auto& refusal : common) {
      const Json e = call(*c, refusal.request);
      EXPECT_EQ(e.value("error", ""), refusal.error) << refusal.request.dump();
    }
    std::this_thread::sleep_for(300ms);
    const auto frames = rig.can0.received();
    ASSERT_GE(frames.size(), from + 5);  // 20 ms ticks kept coming; a loose floor for a busy machine
    for (std::size_t i = from; i < frames.size(); ++i) EXPECT_EQ(test_support::describe(frames[i]), k.frame);
    EXPECT_EQ(call(*c, {{"op", "stop"}})["ok"], true);
  }
}

TEST(ValuesVm, HexfellowKeepsItsMitRecordAfterARefusedGain) {
  VmRig rig({"--vendor", "hexfellow", "--channel", "vcan1", "--model", "hexfellow", "--motor-id", "5", "--dt-ms", "20"});
  auto hf = std::make_shared<test_support::SimHexfellowNode>(5);
  rig.canfd.attach(hf);
  auto c = rig.client();
  const Json r = call(*c, {{"op", "mit"}, {"pos", 6.2831855}, {"kp", 2.5}, {"kd", 0}, {"continuous", true}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(call(*c, {{"op", "mit"}, {"kp", "50"}, {"continuous", true}})["error"], "invalid kp: expected a number");
  EXPECT_EQ(call(*c, {{"op", "pos_vel"}, {"vlim", -4e38}})["error"],
            "invalid vlim: -4e38 is out of range -3.4028235e38..=3.4028235e38");
  hf->clear_writes();
  std::this_thread::sleep_for(500ms);
  std::size_t kp_writes = 0;
  for (const auto& w : hf->writes()) {
    // Every re-send makes sure of MIT mode (5) and writes the MIT record: never the position mode
    // (1) of the refused pos_vel, nor the refused gain.
    if (w.index == 0x6060) {
      EXPECT_EQ(w.value, 5u);
    }
    if (w.index == 0x2003 && w.sub == 4) {
      EXPECT_EQ(w.value, 3u);  // 2.5 rounds half away from zero
      ++kp_writes;
    }
  }
  EXPECT_GE(kp_writes, 3u);
  EXPECT_EQ(hf->value(0x6060, 0), 5u);  // still in MIT mode
}

}  // namespace
}  // namespace values_vm
