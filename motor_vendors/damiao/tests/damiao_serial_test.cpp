// The controller over the Damiao USB-to-CAN bridge: a pseudo-terminal stands in for the bridge and
// relays the frames between the real serial transport and the simulated motor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support/eventually.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "test_support/pty_bridge.hpp"
#include "test_support/damiao/sim_damiao.hpp"

namespace motor_vendor_damiao {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using motor_core::MotorErrorKind;
using test_support::describe;

using test_support::eventually;

// A simulated 6006 with id 3, answering on 0x13, sits behind the pseudo-terminal, and the
// controller opens its path at 921600 baud. The state from enable arrives asynchronously, so it is
// polled with eventually.
TEST(DamiaoSerial, EnableAndRegisterReadThroughTheBridge) {
  auto bridge = test_support::PtyBridge::open();
  auto sim = std::make_shared<test_support::SimDamiaoMotor>(3, 0x13, "6006");
  bridge->attach(sim);
  auto ctl = DamiaoController::new_dm_serial(bridge->path(), 921600);
  ASSERT_TRUE(ctl.has_value()) << ctl.error().text();
  auto motor = (*ctl)->add_motor(3, 0x13, "6006");
  ASSERT_TRUE(motor.has_value());

  ASSERT_TRUE((*motor)->enable());
  ASSERT_TRUE(eventually([&] { return (*motor)->latest_state().has_value(); }));
  EXPECT_EQ((*motor)->latest_state()->status_name, "ENABLED");
  EXPECT_EQ((*motor)->latest_state()->arbitration_id, 0x13u);

  // Each read waits up to 1000 ms for its reply. TMAX is 20 for a 6006, and ESC_ID gives back the
  // motor id 3.
  auto tmax = (*motor)->get_register_f32(kRidTmax, 1000ms);
  ASSERT_TRUE(tmax.has_value()) << tmax.error().text();
  EXPECT_EQ(*tmax, 20.0f);
  auto esc = (*motor)->get_register_u32(kRidEscId, 1000ms);
  ASSERT_TRUE(esc.has_value()) << esc.error().text();
  EXPECT_EQ(*esc, 3u);

  // The bridge saw exactly three frames, so the controller sent nothing else: enable on 0x003,
  // then reads of registers 0x17 and 0x08 on 0x7FF with id-lo 03 and id-hi 00.
  const auto frames = bridge->received_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(describe(frames[0]), "003#FF FF FF FF FF FF FF FC");
  EXPECT_EQ(describe(frames[1]), "7FF#03 00 33 17 00 00 00 00");
  EXPECT_EQ(describe(frames[2]), "7FF#03 00 33 08 00 00 00 00");
  ASSERT_TRUE((*ctl)->close_bus());
}

// A motor id of 0xFD00 or more puts the motion offsets past 11 bits; the bridge transport refuses
// such a frame instead of sending it on another motor's identifier.
TEST(DamiaoSerial, HighMotorIdsAreRefusedNotWrapped) {
  auto bridge = test_support::PtyBridge::open();
  auto ctl = DamiaoController::new_dm_serial(bridge->path(), 921600);
  ASSERT_TRUE(ctl.has_value()) << ctl.error().text();
  // add_motor accepts the id; the refusal comes only when a motion frame is sent.
  auto motor = (*ctl)->add_motor(0xFD00, 0x11, "4310");
  ASSERT_TRUE(motor.has_value());
  struct Case {
    const char* what;
    std::function<motor_core::Status()> run;
    const char* text;
  };
  auto& m = **motor;
  const Case cases[] = {
      {"pos_vel", [&] { return m.send_cmd_pos_vel(0, 0); }, "invalid arbitration_id FE00, expected 11-bit std id"},
      {"vel", [&] { return m.send_cmd_vel(0); }, "invalid arbitration_id FF00, expected 11-bit std id"},
      {"force_pos", [&] { return m.send_cmd_force_pos(0, 0, 0); },
       "invalid arbitration_id 10000, expected 11-bit std id"},
  };
  // Each error is InvalidArgument and names the rejected identifier in hex.
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A short pause lets any bytes that did leave reach the bridge before the check that none
  // arrived.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bridge->raw_received().empty());
  ASSERT_TRUE((*ctl)->close_bus());
}

}  // namespace
}  // namespace motor_vendor_damiao
