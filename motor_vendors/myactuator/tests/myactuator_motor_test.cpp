// The MyActuator motor and controller on the simulated bus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "test_support/eventually.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"
#include "motor_vendors/myactuator/myactuator_motor.hpp"
#include "test_support/lock_access.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"

// The driver's named locks, for the tests of what it reports when one is left broken.
template <>
struct motor_core::TestAccess<motor_vendor_myactuator::MyActuatorMotor> {
  // std::tie returns references to the motor's own lock members, in the order state, version,
  // mode, so anything done through them acts on the live motor rather than on a copy.
  static auto locks(motor_vendor_myactuator::MyActuatorMotor& m) { return std::tie(m.state_, m.version_, m.mode_); }
};

namespace motor_vendor_myactuator {
namespace {

using namespace std::chrono_literals;
using motor_core::MotorError;
using motor_core::MotorErrorKind;
using test_support::describe;
using test_support::SimBusHub;
using test_support::SimMyActuator;
using test_support::std_frame;
using test_support::unhex;
using Clock = std::chrono::steady_clock;

using test_support::sent;

using test_support::eventually;

// Builds a standard-identifier frame from hex text and sets is_rx, as on a frame read from the
// bus; the feedback tests pass these straight to the motor with no bus in between.
CanFrame rx(uint32_t id, std::string_view bytes) {
  CanFrame f = std_frame(id, unhex(bytes));
  f.is_rx = true;
  return f;
}

// A controller on the simulated bus with one simulated motor per id.
struct Rig {
  // Shared, so the controller's endpoint and every attached simulator sit on this one hub;
  // declared before ctl because members are built in declaration order and ctl needs the hub's
  // endpoint.
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  MyActuatorController ctl{hub->endpoint()};

  // Attaches a simulated motor to the hub so it sees the controller's frames; the returned pointer
  // lets a test set its readings and read back what it received.
  std::shared_ptr<SimMyActuator> sim(uint16_t id, uint16_t reply_id = 0) {
    auto s = std::make_shared<SimMyActuator>(id, reply_id);
    hub->attach(s);
    return s;
  }
  // Adds the motor through the controller, so its feedback is routed by the controller; a refusal
  // is recorded as a test failure with the error text, and nullptr is returned instead of
  // aborting, so callers assert on the pointer.
  std::shared_ptr<MyActuatorMotor> motor(uint16_t id, uint16_t feedback_id = 0) {
    auto m = ctl.add_motor(id, feedback_id, "X8");
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return m ? *m : nullptr;
  }
  // The destructor body runs before any member is destroyed, so ctl is closed while hub still
  // exists; the close result is discarded.
  ~Rig() { (void)ctl.close_bus(); }
};

TEST(MyActuatorMotor, CreateChecksTheIdAndSettlesTheFeedbackId) {
  struct Case {
    uint16_t motor_id, feedback_id;
    std::string_view error;  // empty: created
    uint16_t want_feedback_id;
  };
  // A feedback id of 0 means 0x240 plus the motor id (1 gives 0x241, 32 gives 0x260); a nonzero
  // one is kept as given. Ids outside 1 to 32 are refused even when a feedback id is supplied, as
  // 65535 with 0x241 shows.
  constexpr Case kCases[] = {
      {1, 0, "", 0x241},
      {32, 0, "", 0x260},
      {5, 0x300, "", 0x300},
      {5, 0x245, "", 0x245},
      {0, 0, "MyActuator motor_id out of range [1,32]: 0", 0},
      {33, 0, "MyActuator motor_id out of range [1,32]: 33", 0},
      {65535, 0x241, "MyActuator motor_id out of range [1,32]: 65535", 0},
  };
  // One hub for every case; motors are made with create directly, not through a controller, so
  // nothing routes feedback to them.
  auto hub = SimBusHub::create();
  for (const auto& c : kCases) {
    auto m = MyActuatorMotor::create(c.motor_id, c.feedback_id, "X8", hub->endpoint());
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.motor_id;
      EXPECT_EQ((*m)->motor_id(), c.motor_id);
      EXPECT_EQ((*m)->feedback_id(), c.want_feedback_id);
      EXPECT_EQ((*m)->vendor(), "myactuator");
      EXPECT_EQ((*m)->model(), "X8");
      // A new motor has all three caches empty: state, version date and control mode.
      EXPECT_FALSE((*m)->latest_state() || (*m)->latest_version_date() || (*m)->latest_control_mode());
    } else {
      ASSERT_FALSE(m.has_value()) << c.motor_id;
      // A refusal is an invalid_argument error whose text ends with the rejected id.
      EXPECT_EQ(m.error(), MotorError::invalid_argument(std::string(c.error)));
    }
  }
  // Checked after all cases, so neither a created nor a refused motor puts anything on the bus.
  EXPECT_TRUE(hub->sent_frames().empty()) << "creating a motor sends nothing";
}

TEST(MyActuatorMotor, AcceptsStandardFramesOnItsFeedbackIdOnly) {
  auto hub = SimBusHub::create();
  auto m1 = *MyActuatorMotor::create(1, 0, "X8", hub->endpoint());
  // Motor 5 gets 0x300 explicitly, so its default 0x245 must no longer be accepted by either
  // motor.
  auto m5 = *MyActuatorMotor::create(5, 0x300, "X8", hub->endpoint());
  struct Case {
    CanFrame frame;
    bool m1, m5;
  };
  // Acceptance depends only on the identifier and on the frame being standard: 0x141 is motor 1's
  // command id, not its reply id, and extended frames with a matching number are refused.
  const Case kCases[] = {
      {rx(0x241, "9C 00 00 00 00 00 00 00"), true, false},
      {rx(0x241, ""), true, false},  // length and content play no part
      {rx(0x300, "9C 00 00 00 00 00 00 00"), false, true},
      {rx(0x245, "9C 00 00 00 00 00 00 00"), false, false},
      {rx(0x141, "9C 00 00 00 00 00 00 00"), false, false},
      {test_support::ext_frame(0x241, unhex("9C 00 00 00 00 00 00 00")), false, false},
      {test_support::ext_frame(0x300, unhex("9C 00 00 00 00 00 00 00")), false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(m1->accepts_frame(c.frame), c.m1) << describe(c.frame);
    EXPECT_EQ(m5->accepts_frame(c.frame), c.m5) << describe(c.frame);
  }
}

TEST(MyActuatorMotor, RepliesFillTheirOwnCacheOnly) {
  auto hub = SimBusHub::create();
  auto m = *MyActuatorMotor::create(1, 0, "X8", hub->endpoint());

  // Replies that cache nothing are consumed without error.
  for (auto bytes : {"92 00 00 00 10 27 00 00", "77 00 00 00 00 00 00 00", "64 00 00 00 00 00 00 00", "00"}) {
    // Each of these replies (multi-turn angle, release brake, set zero, and a lone byte) succeeds
    // and leaves every cache empty.
    ASSERT_TRUE(m->process_feedback_frame(rx(0x241, bytes))) << bytes;
    EXPECT_FALSE(m->latest_state() || m->latest_version_date() || m->latest_control_mode()) << bytes;
  }

  ASSERT_TRUE(m->process_feedback_frame(rx(0x241, "9C 19 64 00 2C 01 10 27")));
  // Fields in order: arbitration id, current, speed, angle, command code, temperature.
  const MyActuatorFeedbackState want{0x241, 1.0f, 300.0f, 100.0f, 0x9C, 25};
  EXPECT_EQ(m->latest_state(), want);
  EXPECT_FALSE(m->latest_version_date() || m->latest_control_mode());

  // Version and mode replies fill only their own caches, which were still empty after the status
  // reply.
  ASSERT_TRUE(m->process_feedback_frame(rx(0x241, "B2 00 00 00 AF 9B 34 01")));
  EXPECT_EQ(m->latest_version_date(), std::optional<uint32_t>(20224943));
  ASSERT_TRUE(m->process_feedback_frame(rx(0x241, "70 00 00 00 00 00 00 03")));
  EXPECT_EQ(m->latest_control_mode(), std::optional<uint8_t>(3));

  // Each cache holds the last reply of its kind; other replies leave it alone.
  ASSERT_TRUE(m->process_feedback_frame(rx(0x241, "A1 F6 00 00 00 00 00 00")));
  ASSERT_TRUE(m->process_feedback_frame(rx(0x241, "92 00 00 00 00 00 00 00")));
  // A setpoint reply also fills the state cache and its code is kept, so the cache shows which
  // command was last answered; the temperature is signed.
  EXPECT_EQ(m->latest_state()->command, 0xA1);
  EXPECT_EQ(m->latest_state()->temperature, -10);
  EXPECT_EQ(m->latest_version_date(), std::optional<uint32_t>(20224943));
  EXPECT_EQ(m->latest_control_mode(), std::optional<uint8_t>(3));
}

TEST(MyActuatorMotor, BrokenCacheLockFailsDecodingAndReadsEmpty) {
  struct Case {
    std::string_view lock;
    std::string_view reply;
    std::string_view error;
  };
  constexpr Case kCases[] = {
      {"state", "9C 19 64 00 2C 01 10 27", "state lock poisoned"},
      {"version", "B2 00 00 00 01 00 00 00", "version lock poisoned"},
      {"mode", "70 00 00 00 00 00 00 01", "mode lock poisoned"},
  };
  // A fresh hub and motor per case, so a lock broken in one case cannot affect the next.
  for (const auto& c : kCases) {
    auto hub = SimBusHub::create();
    auto m = *MyActuatorMotor::create(1, 0, "X8", hub->endpoint());
    // Fill all three caches first, so "empty" can only come from the broken lock.
    for (auto r : {"9C 19 64 00 2C 01 10 27", "B2 00 00 00 01 00 00 00", "70 00 00 00 00 00 00 01"})
      ASSERT_TRUE(m->process_feedback_frame(rx(0x241, r)));
    // Breaks the named lock; the reply sent next is of the kind that needs that lock.
    test_support::poison_lock(*m, c.lock);

    auto r = m->process_feedback_frame(rx(0x241, c.reply));
    ASSERT_FALSE(r) << c.lock;
    EXPECT_EQ(r.error(), MotorError::io(std::string(c.error)));
    // Only the cache behind the broken lock reads empty; the other two still return the values
    // filled above.
    EXPECT_EQ(m->latest_state().has_value(), c.lock != "state") << c.lock;
    EXPECT_EQ(m->latest_version_date().has_value(), c.lock != "version") << c.lock;
    EXPECT_EQ(m->latest_control_mode().has_value(), c.lock != "mode") << c.lock;
  }
}

TEST(MyActuatorMotor, BrokenVersionLockMakesTheWaitTimeOut) {
  auto hub = SimBusHub::create();
  auto m = *MyActuatorMotor::create(3, 0, "X8", hub->endpoint());
  // 0x243 is motor 3's default reply id, so the version cache is filled before the lock breaks;
  // the wait below still times out instead of returning that value or a lock error.
  ASSERT_TRUE(m->process_feedback_frame(rx(0x243, "B2 00 00 00 01 00 00 00")));
  test_support::poison_lock(*m, "version");
  auto r = m->await_version_date(20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MotorError::timeout("MyActuator motor 3 version query timed out"));
}

TEST(MyActuatorMotor, SendFailuresAreReturnedUnchanged) {
  const MotorError boom = MotorError::io("write failed: No buffer space available (os error 105)");
  // Thirteen sending commands, from enable to the three setpoint kinds, each run against a failing
  // bus.
  const std::function<motor_core::Status(MyActuatorMotor&)> kCommands[] = {
      [](MyActuatorMotor& m) { return m.enable(); },
      [](MyActuatorMotor& m) { return m.disable(); },
      [](MyActuatorMotor& m) { return m.release_brake(); },
      [](MyActuatorMotor& m) { return m.shutdown_motor(); },
      [](MyActuatorMotor& m) { return m.stop_motor(); },
      [](MyActuatorMotor& m) { return m.request_status(); },
      [](MyActuatorMotor& m) { return m.request_control_mode(); },
      [](MyActuatorMotor& m) { return m.request_version_date(); },
      [](MyActuatorMotor& m) { return m.request_multi_turn_angle(); },
      [](MyActuatorMotor& m) { return m.set_current_position_as_zero(); },
      [](MyActuatorMotor& m) { return m.send_current_setpoint(1); },
      [](MyActuatorMotor& m) { return m.send_velocity_setpoint(1); },
      [](MyActuatorMotor& m) { return m.send_position_absolute_setpoint(1, 1); },
  };
  auto hub = SimBusHub::create();
  auto m = *MyActuatorMotor::create(1, 0, "X8", hub->endpoint());
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    // Armed again before each command, so every one of them meets the failure.
    hub->fail_sends(boom);
    auto r = kCommands[i](*m);
    ASSERT_FALSE(r) << "command " << i;
    // The returned error equals the bus error exactly, kind and text, with nothing added by the
    // motor.
    EXPECT_EQ(r.error(), boom) << "command " << i;
  }
  // A failed send is not recorded among the sent frames.
  EXPECT_TRUE(hub->sent_frames().empty());
}

TEST(MyActuatorEndToEnd, CommandsReachTheMotorAsFrames) {
  Rig rig;
  auto sim = rig.sim(4);
  auto m = rig.motor(4);
  ASSERT_TRUE(m);

  // enable sends the release-brake code 0x77, which is why the simulator's brake is released;
  // disable likewise sends the shutdown code 0x80.
  ASSERT_TRUE(m->enable());
  EXPECT_TRUE(sim->brake_released());
  ASSERT_TRUE(m->stop_motor());
  ASSERT_TRUE(m->request_multi_turn_angle());
  ASSERT_TRUE(m->set_current_position_as_zero());
  ASSERT_TRUE(m->disable());
  EXPECT_FALSE(sim->brake_released());
  ASSERT_TRUE(m->release_brake());
  ASSERT_TRUE(m->shutdown_motor());

  // Seven calls, one frame each, in call order, all on 0x144 (0x140 plus the motor id).
  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{
                                "144#77 00 00 00 00 00 00 00",
                                "144#81 00 00 00 00 00 00 00",
                                "144#92 00 00 00 00 00 00 00",
                                "144#64 00 00 00 00 00 00 00",
                                "144#80 00 00 00 00 00 00 00",
                                "144#77 00 00 00 00 00 00 00",
                                "144#80 00 00 00 00 00 00 00",
                            }));
  EXPECT_EQ(sim->received_codes(), (std::vector<uint8_t>{0x77, 0x81, 0x92, 0x64, 0x80, 0x77, 0x80}));
  // None of those replies touches a cache, though all were routed to the motor.
  ASSERT_TRUE(rig.ctl.poll_feedback_once());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(m->latest_state() || m->latest_version_date() || m->latest_control_mode());
}

TEST(MyActuatorEndToEnd, StatusOfTwoMotorsLandsInEachOwnCache) {
  Rig rig;
  auto sim1 = rig.sim(1);
  // The second simulator replies on 0x300 and motor 2 is added with the same feedback id, so each
  // reply matches exactly one motor.
  auto sim2 = rig.sim(2, 0x300);
  sim1->set_temperature(25);
  sim1->set_current_raw(100);
  sim1->set_speed_raw(300);
  sim1->set_angle_raw(10000);
  sim2->set_temperature(-10);
  sim2->set_current_raw(-250);
  sim2->set_speed_raw(-42);
  sim2->set_angle_raw(-4500);
  auto m1 = rig.motor(1);
  auto m2 = rig.motor(2, 0x300);
  ASSERT_TRUE(m1 && m2);

  ASSERT_TRUE(m1->request_status());
  ASSERT_TRUE(m2->request_status());
  // The replies arrive through the controller's polling thread, so the caches are awaited rather
  // than read at once.
  ASSERT_TRUE(eventually([&] { return m1->latest_state() && m2->latest_state(); }));
  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{"141#9C 00 00 00 00 00 00 00", "142#9C 00 00 00 00 00 00 00"}));
  // Raw values come back scaled by 0.01 for current and angle and unscaled for speed: 100 gives
  // 1.0, 10000 gives 100.0, 300 stays 300; the identifier is the reply id each came on.
  EXPECT_EQ(*m1->latest_state(), (MyActuatorFeedbackState{0x241, 1.0f, 300.0f, 100.0f, 0x9C, 25}));
  // Negative readings keep their sign, including a temperature of -10.
  EXPECT_EQ(*m2->latest_state(), (MyActuatorFeedbackState{0x300, -250 * 0.01f, -42.0f, -4500 * 0.01f, 0x9C, -10}));
}

TEST(MyActuatorEndToEnd, SetpointsArriveScaledAndAnswerWithStatus) {
  Rig rig;
  auto sim = rig.sim(1);
  auto m = rig.motor(1);
  ASSERT_TRUE(m);

  ASSERT_TRUE(m->send_current_setpoint(1.234f));
  // The simulator saw the current in hundredths of an ampere: 1.234 becomes 123.
  EXPECT_EQ(sim->last_current_raw(), std::optional<int16_t>(123));
  ASSERT_TRUE(eventually([&] { return m->latest_state() && m->latest_state()->command == 0xA1; }));
  EXPECT_EQ(m->latest_state()->current, 123 * 0.01f);

  ASSERT_TRUE(m->send_velocity_setpoint(-12.5f));
  EXPECT_EQ(sim->last_velocity_raw(), std::optional<int32_t>(-1250));
  // The cache is already filled from the current reply, so only the code is awaited.
  ASSERT_TRUE(eventually([&] { return m->latest_state()->command == 0xA2; }));
  EXPECT_EQ(m->latest_state()->speed, -12.0f);  // the motor reports whole degrees per second

  ASSERT_TRUE(m->send_position_absolute_setpoint(90.0f, 500.0f));
  // 90 degrees goes out as 9000 hundredths; the speed limit of 500 goes out unscaled.
  EXPECT_EQ(sim->last_position_raw(), std::optional<int32_t>(9000));
  EXPECT_EQ(sim->last_speed_limit(), std::optional<uint16_t>(500));
  ASSERT_TRUE(eventually([&] { return m->latest_state()->command == 0xA4; }));
  EXPECT_EQ(m->latest_state()->angle, 90.0f);

  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{
                                "141#A1 00 00 00 7B 00 00 00",
                                "141#A2 00 00 00 1E FB FF FF",
                                "141#A4 00 F4 01 28 23 00 00",
                            }));
}

TEST(MyActuatorEndToEnd, RadianSetpointsUseTheCallersDegreeFactor) {
  Rig rig;
  auto sim = rig.sim(1);
  auto m = rig.motor(1);
  ASSERT_TRUE(m);
  // The same 13.625 rad/s is sent under each factor; the two frames differ by one count, 78066
  // against 78065.
  ASSERT_TRUE(m->send_velocity_setpoint_rad(13.625f, DegreeFactor::Server));
  ASSERT_TRUE(m->send_velocity_setpoint_rad(13.625f, DegreeFactor::Library));
  ASSERT_TRUE(m->send_position_absolute_setpoint_rad(13.625f, 936.5f, DegreeFactor::Server));
  ASSERT_TRUE(m->send_position_absolute_setpoint_rad(13.625f, 936.5f, DegreeFactor::Library));
  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{
                                "141#A2 00 00 00 F2 30 01 00",
                                "141#A2 00 00 00 F1 30 01 00",
                                "141#A4 00 9A D1 F2 30 01 00",
                                "141#A4 00 99 D1 F1 30 01 00",
                            }));
  // The last frame is the library-factor position move, so the simulator holds 78065.
  EXPECT_EQ(sim->last_position_raw(), std::optional<int32_t>(78065));
}

TEST(MyActuatorEndToEnd, ControlModeQuery) {
  Rig rig;
  auto sim = rig.sim(2);
  sim->set_control_mode(3);
  auto m = rig.motor(2);
  ASSERT_TRUE(m);
  // Nothing is cached before a request, even though the simulator already has mode 3.
  EXPECT_FALSE(m->latest_control_mode());
  ASSERT_TRUE(m->request_control_mode());
  ASSERT_TRUE(rig.ctl.poll_feedback_once());
  ASSERT_TRUE(eventually([&] { return m->latest_control_mode().has_value(); }));
  EXPECT_EQ(m->latest_control_mode(), std::optional<uint8_t>(3));
  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{"142#70 00 00 00 00 00 00 00"}));
}

TEST(MyActuatorEndToEnd, VersionDateArrivesWhileWaiting) {
  Rig rig;
  auto sim = rig.sim(1);
  sim->set_version_date(20240117);
  sim->reply_delay = 40ms;  // the answer comes well after the request
  auto m = rig.motor(1);
  ASSERT_TRUE(m);

  ASSERT_TRUE(m->request_version_date());
  const auto t0 = Clock::now();
  // A long time-out, so a pass shows the wait ended on the reply.
  auto v = m->await_version_date(10s);
  const auto waited = Clock::now() - t0;
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 20240117u);
  // At least 30 ms: the reply was delayed 40 ms, so the value cannot have come from a cache; the
  // 10 ms gap allows for timer granularity.
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 5s);  // returns with the answer, not at its deadline
  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{"141#B2 00 00 00 00 00 00 00"}));
}

TEST(MyActuatorEndToEnd, VersionWaitTimesOutWithItsText) {
  Rig rig;
  auto sim = rig.sim(7);
  sim->set_silent(true);
  auto m = rig.motor(7);
  ASSERT_TRUE(m);

  ASSERT_TRUE(m->request_version_date());
  const auto t0 = Clock::now();
  auto v = m->await_version_date(60ms);
  const auto waited = Clock::now() - t0;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), MotorError::timeout("MyActuator motor 7 version query timed out"));
  // The wait lasts the full time-out before failing.
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(sim->received_codes(), (std::vector<uint8_t>{0xB2}));
  EXPECT_EQ(rig.hub->sent_frames().size(), 1u) << "the wait itself sends nothing";
}

TEST(MyActuatorEndToEnd, VersionWaitWithZeroTimeoutTakesOnlyTheCache) {
  Rig rig;
  auto sim = rig.sim(1);
  sim->set_version_date(20220206);
  auto m = rig.motor(1);
  ASSERT_TRUE(m);

  // Nothing cached: fails at once, whether the time-out is zero or negative.
  for (auto timeout : {std::chrono::nanoseconds{0}, std::chrono::nanoseconds{-5'000'000}}) {
    const auto t0 = Clock::now();
    // With nothing cached, both time-outs fail without waiting.
    auto v = m->await_version_date(timeout);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "MyActuator motor 1 version query timed out");
    EXPECT_LT(Clock::now() - t0, 500ms);
  }

  ASSERT_TRUE(m->request_version_date());
  // Fills the cache with 20220206 from the simulator.
  ASSERT_TRUE(eventually([&] { return m->latest_version_date().has_value(); }));

  // A request does not clear the cache: with the motor silent and a new date set, the earlier
  // date still satisfies a wait at once.
  sim->set_silent(true);
  sim->set_version_date(20991231);
  ASSERT_TRUE(m->request_version_date());
  // The cached date comes back at once; the new date 20991231 never arrives because the simulator
  // is silent.
  EXPECT_EQ(m->await_version_date(0ns), 20220206u);
  // The longest time-out the type can hold must not wrap the deadline around.
  EXPECT_EQ(m->await_version_date(std::chrono::nanoseconds::max()), 20220206u);
}

TEST(MyActuatorController, AddMotorRefusesBadIdsAndDuplicates) {
  Rig rig;
  auto bad = rig.ctl.add_motor(0, 0, "X8");
  ASSERT_FALSE(bad);
  // The controller gives the same error as create for an out-of-range id.
  EXPECT_EQ(bad.error(), MotorError::invalid_argument("MyActuator motor_id out of range [1,32]: 0"));
  EXPECT_FALSE(rig.ctl.core().polling()) << "a refused first motor starts no polling thread";
  EXPECT_EQ(rig.ctl.motor_count(), 0u);

  // The first accepted motor starts the polling thread.
  auto first = rig.motor(9);
  ASSERT_TRUE(first);
  EXPECT_TRUE(rig.ctl.core().polling());
  // Refused because id 9 exists, even with a different feedback id and model.
  auto dup = rig.ctl.add_motor(9, 0x300, "X6");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "device with motor_id 9 already exists");
  EXPECT_EQ(rig.ctl.motor_count(), 1u);

  // The first motor keeps its feedback routing.
  auto sim = rig.sim(9);
  ASSERT_TRUE(first->request_status());
  ASSERT_TRUE(eventually([&] { return first->latest_state().has_value(); }));
  // The reply reached the first motor on 0x249, so the refused add did not switch its routing to
  // 0x300.
  EXPECT_EQ(first->latest_state()->arbitration_id, 0x249u);
}

TEST(MyActuatorController, EnableAndDisableAllGoInIdOrder) {
  Rig rig;
  // Added in the order 3, 1, 2, yet both calls below send one frame per motor in id order 1, 2, 3.
  for (uint16_t id : {3, 1, 2}) ASSERT_TRUE(rig.motor(id));
  ASSERT_TRUE(rig.ctl.enable_all());
  ASSERT_TRUE(rig.ctl.disable_all());
  EXPECT_EQ(sent(*rig.hub), (std::vector<std::string>{
                                "141#77 00 00 00 00 00 00 00",
                                "142#77 00 00 00 00 00 00 00",
                                "143#77 00 00 00 00 00 00 00",
                                "141#80 00 00 00 00 00 00 00",
                                "142#80 00 00 00 00 00 00 00",
                                "143#80 00 00 00 00 00 00 00",
                            }));
}

TEST(MyActuatorController, OpeningAMissingInterfaceFails) {
  auto c = MyActuatorController::new_socketcan("qmnosuchcan0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), MotorErrorKind::Io);
  // Only the prefix is compared, because the rest is the system's error message.
  EXPECT_TRUE(c.error().text().starts_with("if_nametoindex failed for qmnosuchcan0: ")) << c.error().text();
  auto fd = MyActuatorController::new_socketcanfd("qmnosuchcan0");
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().text().starts_with("if_nametoindex failed for qmnosuchcan0: ")) << fd.error().text();
}

}  // namespace
}  // namespace motor_vendor_myactuator
