// The HighTorque controller on the simulated bus: adding motors, the bus-wide operations and the
// feedback path through the polling thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.hpp"
#include "motor_vendors/hightorque/hightorque_controller.hpp"
#include "test_support/lock_access.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"

namespace motor_vendor_hightorque {
namespace {

using namespace std::chrono_literals;
using motor_core::MotorError;
using test_support::ext_frame;
using test_support::SimBusHub;
using test_support::SimHightorque;
using test_support::std_frame;
using test_support::unhex;
using Clock = std::chrono::steady_clock;

using test_support::sent;

using test_support::eventually;

// hub is declared before ctl because ctl is built from hub's endpoint in member order; each test
// gets its own simulated bus.
struct Rig {
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  HightorqueController ctl{hub->endpoint()};

  // Registers a motor with feedback id 0 and the "ht" hint. On refusal it records a non-fatal
  // failure and returns nullptr, so the test goes on.
  std::shared_ptr<HightorqueMotor> motor(uint16_t id) {
    auto m = ctl.add_motor(id, 0, "ht");
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return m ? *m : nullptr;
  }
  // The result is dropped because several tests have already shut down or closed the bus by this
  // point.
  ~Rig() { (void)ctl.close_bus(); }
};

TEST(HightorqueController, AddMotorTakesOnlyTheGenericModelHints) {
  struct Case {
    std::string model;
    bool accepted;
  };
  // Per these cases, a hint is taken when, after surrounding Unicode white space is trimmed and
  // ASCII letters are lowered, it is empty or one of ht, auto, default or hightorque. Zero-width
  // spaces, full-width letters and invalid UTF-8 are refused.
  const Case kCases[] = {
      {"", true},
      {"ht", true},
      {" HT ", true},
      {"auto", true},
      {"AUTO", true},
      {"Default", true},
      {"HighTorque", true},
      {"\t hightorque\r\n", true},
      {"\u00A0ht\u3000", true},        // no-break and ideographic spaces are white space too
      {"\u2003Ht\u2028\u0085", true},
      {"   ", true},                   // nothing left but the empty hint
      {"ht-x", false},
      {" ht-x ", false},
      {"h t", false},
      {"hightorque2", false},
      {"\u200Bht", false},             // zero-width space is not white space
      {"\uFF28\uFF34", false},         // full-width HT: only ASCII letters are lowered
      {"ht\xFF", false},               // not UTF-8
  };
  for (const auto& c : kCases) {
    // A fresh rig for each case, so the motor count and polling state start empty each time.
    Rig r;
    auto m = r.ctl.add_motor(1, 0x11, c.model);
    if (c.accepted) {
      ASSERT_TRUE(m.has_value()) << "[" << c.model << "] " << m.error().text();
      EXPECT_EQ((*m)->model(), c.model) << "kept untrimmed";
      EXPECT_EQ((*m)->motor_id(), 1);
      EXPECT_EQ((*m)->feedback_id(), 0x11);
      EXPECT_EQ(r.ctl.motor_count(), 1u);
      // Polling starts with the first registered motor.
      EXPECT_TRUE(r.ctl.core().polling());
    } else {
      ASSERT_FALSE(m.has_value()) << "[" << c.model << "]";
      // The error quotes the hint as given, untrimmed.
      EXPECT_EQ(m.error(), MotorError::invalid_argument("unsupported HighTorque model hint: " + c.model));
      EXPECT_EQ(r.ctl.motor_count(), 0u);
      EXPECT_FALSE(r.ctl.core().polling()) << "a refused motor is never registered";
    }
    // Registering a motor, whether accepted or refused, puts nothing on the bus.
    EXPECT_TRUE(r.hub->sent_frames().empty()) << "[" << c.model << "]";
  }
}

TEST(HightorqueController, AddMotorRefusesADuplicateIdAndKeepsTheFirst) {
  Rig r;
  auto first = r.motor(5);
  auto again = r.ctl.add_motor(5, 0, "auto");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), MotorError::invalid_argument("device with motor_id 5 already exists"));
  EXPECT_EQ(r.ctl.motor_count(), 1u);

  // Replies still reach the first motor.
  r.hub->inject(ext_frame(0x8005, unhex("27 01 88 13 00 00 00 00")));
  EXPECT_TRUE(eventually([&] { return first->latest_state().has_value(); }));
}

TEST(HightorqueController, AddMotorReportsABrokenMotorsLock) {
  Rig r;
  // Leaves the controller's "motors" lock broken, so both add_motor and motor_count report it.
  test_support::poison_lock(r.ctl, "motors");
  auto m = r.ctl.add_motor(1, 0, "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), MotorError::io("motors lock poisoned"));
  auto count = r.ctl.motor_count();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), MotorError::io("motors lock poisoned"));
}

TEST(HightorqueController, EnableAllFailsOnTheFirstMotorWithoutSending) {
  Rig r;
  r.motor(2);
  r.motor(1);
  auto got = r.ctl.enable_all();
  ASSERT_FALSE(got);
  // The first motor refuses before any frame goes out, so no stop or enable reaches the bus.
  EXPECT_EQ(got.error(), MotorError::unsupported("enable is not supported for HighTorque protocol"));
  EXPECT_TRUE(r.hub->sent_frames().empty());
}

TEST(HightorqueController, DisableAllAndShutdownStopEveryMotorInIdOrder) {
  const std::vector<std::string> kStops = {"x00008001#01 00 00", "x00008002#01 00 00", "x00008003#01 00 00"};
  {
    Rig r;
    // The motors are added out of order, yet the stop frames come out sorted by id, each three
    // bytes long.
    for (uint16_t id : {3, 1, 2}) r.motor(id);
    ASSERT_TRUE(r.ctl.disable_all());
    EXPECT_EQ(sent(*r.hub), kStops);
  }
  {
    Rig r;
    std::shared_ptr<HightorqueMotor> m;
    // m ends as motor 2 and is used to show that sends fail once the bus is shut down.
    for (uint16_t id : {3, 1, 2}) m = r.motor(id);
    ASSERT_TRUE(r.ctl.shutdown());
    EXPECT_EQ(sent(*r.hub), kStops);
    EXPECT_FALSE(r.ctl.core().polling());
    auto after = m->send_cmd_vel(0);
    ASSERT_FALSE(after) << "the bus is shut down";
    EXPECT_EQ(after.error(), MotorError::io("socket already closed"));
  }
  {
    Rig r;
    auto m = r.motor(1);
    // Unlike shutdown, close_bus sends no stop frame.
    ASSERT_TRUE(r.ctl.close_bus());
    EXPECT_TRUE(r.hub->sent_frames().empty()) << "close_bus stops no motor";
    EXPECT_FALSE(m->send_cmd_vel(0));
  }
}

TEST(HightorqueController, PollingThreadRoutesRepliesToTheirMotors) {
  Rig r;
  auto m1 = r.motor(1);
  auto m2 = r.motor(2);
  // Motor 200 is registered, but the seven-bit source mask means no reply can name it.
  auto m200 = r.motor(200);
  // Standard id 0x100 has a zero low byte, so its sender is the high byte, motor 1. Bytes 88 13
  // are 5000 codes, that is π rad.
  r.hub->inject(std_frame(0x100, unhex("27 01 88 13 00 00 00 00")));
  // Bytes 96 00 are torque code 150, that is 1.5.
  r.hub->inject(ext_frame(0x8002, unhex("27 01 00 00 60 F0 96 00")));
  r.hub->inject(ext_frame(0x80C8, unhex("27 01 10 27 00 00 00 00")));  // source 0x48: nobody's
  ASSERT_TRUE(eventually([&] { return m1->latest_state() && m2->latest_state(); }));
  EXPECT_EQ(m1->latest_state()->arbitration_id, 0x100u);
  EXPECT_FLOAT_EQ(m1->latest_state()->position, 3.14159265f);
  EXPECT_EQ(m1->latest_state()->velocity, 0.0f);
  EXPECT_EQ(m2->latest_state()->arbitration_id, 0x8002u);
  EXPECT_EQ(m2->latest_state()->position, 0.0f);
  EXPECT_FLOAT_EQ(m2->latest_state()->torque, 1.5f);
  // A negative check cannot be waited for with eventually, so a fixed pause gives the polling
  // thread time to handle the third frame.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m200->latest_state()) << "a motor id above 127 never gets a reply";
}

TEST(HightorqueController, RequestFeedbackTimesOutOnASilentBus) {
  Rig r;
  // The simulated motor on id 1 stays attached but never answers.
  auto sim = std::make_shared<SimHightorque>(1);
  sim->set_silent(true);
  r.hub->attach(sim);
  auto m = r.motor(1);
  const auto start = Clock::now();
  // The controller's polling thread is reading as well, but the silent motor gives neither reader
  // a reply.
  auto got = m->request_motor_feedback(50ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MotorError::timeout("HighTorque read timeout on motor id 1"));
  // The lower bound shows the whole wait is spent; the upper bound is loose to allow for loaded
  // machines.
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 1s);
  EXPECT_EQ(sent(*r.hub), std::vector<std::string>{"x00008001#17 01 00 00 00 00 00 00"});
}

TEST(HightorqueController, NewSocketcanReturnsTheOpenError) {
  // No machine is expected to have an interface by this name, so opening the socket fails.
  auto c = HightorqueController::new_socketcan("qmnosuchcan0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), motor_core::MotorErrorKind::Io);
  // Only the prefix is checked, because the operating system's own error text follows it.
  EXPECT_TRUE(c.error().text().starts_with("if_nametoindex failed for qmnosuchcan0: ")) << c.error().text();
}

}  // namespace
}  // namespace motor_vendor_hightorque
