// End to end through DamiaoController: the controller's polling thread routes the simulated
// motor's answers back into the driver, as on a real bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "test_support/eventually.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_core/op_scope.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/damiao/sim_damiao.hpp"

namespace motor_vendor_damiao {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using motor_core::MotorError;
using motor_core::MotorErrorKind;
using test_support::describe;
using test_support::SimDamiaoMotor;
using test_support::std_frame;
using test_support::unhex;

using test_support::eventually;

// Time-out for waits the simulated motor answers: the answer is on the bus when the request has
// been sent, so this is only room for a loaded machine, where the polling thread runs late.
constexpr auto kAnswered = 5s;

// Wires a simulated 4310 with motor id 1 and feedback id 0x11 to a hub. A controller on the hub's
// endpoint adds a driver motor with the same ids and model, so the driver's ranges match the
// simulator's.
class DamiaoE2E : public testing::Test {
 protected:
  void SetUp() override {
    hub = test_support::SimBusHub::create();
    sim = std::make_shared<SimDamiaoMotor>(1, 0x11, "4310");
    hub->attach(sim);
    ctl = std::make_shared<DamiaoController>(hub->endpoint());
    auto m = ctl->add_motor(1, 0x11, "4310");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    motor = *m;
  }
  void TearDown() override {
    // close_bus's result is discarded, so teardown adds no failure of its own.
    if (ctl) (void)ctl->close_bus();
  }
  // Lists every frame the driver has sent since the hub's log was last cleared, rendered by
  // describe, in send order.
  std::vector<std::string> wire() const {
    std::vector<std::string> out;
    for (const auto& f : hub->sent_frames()) out.push_back(describe(f));
    return out;
  }

  std::shared_ptr<test_support::SimBusHub> hub;
  std::shared_ptr<SimDamiaoMotor> sim;
  std::shared_ptr<DamiaoController> ctl;
  std::shared_ptr<DamiaoMotor> motor;
};

// Enable goes out as a special frame. The simulator's state answer reaches latest_state only
// through the controller's polling thread, hence eventually.
TEST_F(DamiaoE2E, EnableThenMit) {
  ASSERT_TRUE(motor->enable());
  ASSERT_TRUE(eventually([&] { return motor->latest_state().has_value(); }));
  EXPECT_EQ(motor->latest_state()->status_name, "ENABLED");
  EXPECT_EQ(sim->status(), 1);

  // Traced through encode_mit_cmd over the 4310 ranges: pos 1.0 gives 0x8A3C, vel 2.0 gives 0x888,
  // kp 50 gives 0x199, kd 1.5 gives 0x4CC and tau 3.0 gives 0xA65. Packed together, these make the
  // second frame below.
  ASSERT_TRUE(motor->send_cmd_mit(1.0f, 2.0f, 50.0f, 1.5f, 3.0f));
  ASSERT_TRUE(eventually([&] {
    auto s = motor->latest_state();
    return s && std::fabs(s->pos - 1.0f) < 1e-3f;
  }));
  const auto s = *motor->latest_state();
  EXPECT_EQ(s.status_name, "ENABLED");
  EXPECT_EQ(s.can_id, 1);
  EXPECT_EQ(s.arbitration_id, 0x11u);
  // One 12-bit step: the 4310 velocity span of 60 over 4095 codes, and on the next line the torque
  // span of 20.
  EXPECT_NEAR(s.vel, 2.0f, 60.0f / 4095);
  EXPECT_NEAR(s.torq, 3.0f, 20.0f / 4095);
  // The enable command, then the MIT command traced above.
  EXPECT_EQ(wire(), (std::vector<std::string>{"001#FF FF FF FF FF FF FF FC", "001#8A 3C 88 81 99 4C CA 65"}));
}

TEST_F(DamiaoE2E, RegisterReadAndWriteRoundTrip) {
  auto pmax = motor->get_register_f32(kRidPmax, kAnswered);
  ASSERT_TRUE(pmax.has_value()) << pmax.error().text();
  // Equals the 4310 p_max in the model table.
  EXPECT_EQ(*pmax, 12.5f);
  auto mst = motor->get_register_u32(kRidMstId, kAnswered);
  ASSERT_TRUE(mst.has_value()) << mst.error().text();
  // MST_ID holds the feedback id the simulator was built with.
  EXPECT_EQ(*mst, 0x11u);

  // Writes wait for no reply, so the test polls the simulator until the second write has landed.
  ASSERT_TRUE(motor->write_register_f32(kRidVmax, 44.5f));
  ASSERT_TRUE(motor->write_register_u32(kRidTimeout, 1000));
  ASSERT_TRUE(eventually([&] { return sim->register_u32(kRidTimeout) == 1000; }));
  EXPECT_EQ(sim->register_f32(kRidVmax), 44.5f);
  auto vmax = motor->get_register_f32(kRidVmax, kAnswered);
  ASSERT_TRUE(vmax.has_value());
  EXPECT_EQ(*vmax, 44.5f);

  // Two reads, two writes and a read-back. The written values sit little-endian in the last four
  // bytes: 44.5f as 00 00 32 42 and 1000 as E8 03 00 00.
  EXPECT_EQ(wire(), (std::vector<std::string>{
                        "7FF#01 00 33 15 00 00 00 00",
                        "7FF#01 00 33 07 00 00 00 00",
                        "7FF#01 00 55 16 00 00 32 42",
                        "7FF#01 00 55 09 E8 03 00 00",
                        "7FF#01 00 33 16 00 00 00 00",
                    }));
  // The write echoes came back on the feedback id and were not taken for states.
  EXPECT_FALSE(motor->latest_state().has_value());
}

// Each bad register call must fail with the expected kind and text. A type mismatch on read costs
// one frame, because get_register sends before the typed getter checks the type. Unknown rids and
// every write error are refused before anything is sent.
TEST_F(DamiaoE2E, RegisterErrorTexts) {
  struct Case {
    const char* what;
    std::function<motor_core::Status()> run;
    MotorErrorKind kind;
    const char* text;
    std::size_t frames;  // frames that reach the wire
  };
  // The inner lambdas copy rid and this, so each Case keeps its own rid after f32 or u32 returns.
  auto f32 = [&](uint8_t rid) { return [=, this]() -> motor_core::Status {
    auto r = motor->get_register_f32(rid, kAnswered);
    if (!r) return motor_core::fail(r.error());
    return {};
  }; };
  auto u32 = [&](uint8_t rid) { return [=, this]() -> motor_core::Status {
    auto r = motor->get_register_u32(rid, kAnswered);
    if (!r) return motor_core::fail(r.error());
    return {};
  }; };
  // Rids as in the register table: 7 and 10 hold u32, 21 holds a float, 13 and 60 are read-only,
  // and 40 and 255 have no row.
  const Case cases[] = {
      {"f32 read of a u32 register", f32(7), MotorErrorKind::Protocol, "register 7 holds u32, not float", 1},
      {"u32 read of a f32 register", u32(21), MotorErrorKind::Protocol, "register 21 holds float, not u32", 1},
      {"read of an unknown rid", f32(40), MotorErrorKind::InvalidArgument, "unknown register rid 40", 0},
      {"u32 read past the table", u32(255), MotorErrorKind::InvalidArgument, "unknown register rid 255", 0},
      {"write of a read-only register", [&] { return motor->write_register_u32(13, 1); },
       MotorErrorKind::InvalidArgument, "register 13 is read-only", 0},
      {"write of an unknown rid", [&] { return motor->write_register_u32(40, 1); }, MotorErrorKind::InvalidArgument,
       "unknown register rid 40", 0},
      {"f32 write of a u32 register", [&] { return motor->write_register_f32(10, 1.0f); },
       MotorErrorKind::InvalidArgument, "register 10 expects uint32", 0},
      {"u32 write of a f32 register", [&] { return motor->write_register_u32(21, 1); },
       MotorErrorKind::InvalidArgument, "register 21 expects float", 0},
      {"f32 write of a read-only f32 register", [&] { return motor->write_register_f32(60, 1.0f); },
       MotorErrorKind::InvalidArgument, "register 60 is read-only", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so sent_frames counts only that case's frames.
    hub->clear_log();
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(hub->sent_frames().size(), c.frames);
  }
}

// With a silent motor every read ends in a Timeout whose text formats the given duration,
// including fractional and zero values.
TEST_F(DamiaoE2E, RegisterReadTimesOut) {
  sim->set_silent(true);
  struct Case {
    std::chrono::nanoseconds timeout;
    const char* text;
  };
  const Case cases[] = {
      {30ms, "register 10 not received within 30ms"},
      {2500us, "register 10 not received within 2.5ms"},
      {0ns, "register 10 not received within 0ns"},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    auto r = motor->get_register_u32(kRidCtrlMode, c.timeout);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Timeout);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_GE(took, c.timeout);
    EXPECT_LT(took, c.timeout + 2s);  // gives up at its deadline, not much later
  }
}

// A reply for rid 10 injected before the request must not satisfy it: get_register accepts only
// replies received at or after the request time.
TEST_F(DamiaoE2E, RegisterReplyOlderThanTheRequestIsIgnored) {
  sim->set_silent(true);
  hub->inject(std_frame(0x11, unhex("01 00 33 0A 03 00 00 00")));
  // A state frame behind it: once that is cached, the polling thread has taken the reply too.
  hub->inject(std_frame(0x11, unhex("11 80 00 80 08 00 28 2D")));
  // The injected state's byte 1 is above 0x0F, so classify_frame takes it as a state. Once it is
  // cached, the earlier reply has been processed too.
  ASSERT_TRUE(eventually([&] { return motor->latest_state().has_value(); }));
  auto r = motor->get_register_u32(kRidCtrlMode, 30ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Timeout);
}

// A reply delayed by 40ms still arrives within the time-out. The second read's 10ms time-out is
// shorter than that same delay, so it fails, naming rid 8.
TEST_F(DamiaoE2E, LateRegisterReply) {
  sim->reply_delay = 40ms;
  const auto t0 = Clock::now();
  auto r = motor->get_register_u32(kRidCtrlMode, kAnswered);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 1u);
  EXPECT_GE(Clock::now() - t0, 40ms);

  auto late = motor->get_register_u32(kRidEscId, 10ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "register 8 not received within 10ms");
}

// The simulator starts in mode 1, so the call stops after one read and sends no write.
TEST_F(DamiaoE2E, EnsureControlModeAlreadySet) {
  ASSERT_TRUE(motor->ensure_control_mode(1, kAnswered));
  EXPECT_EQ(wire(), std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00"});
}

TEST_F(DamiaoE2E, EnsureControlModeWritesAndVerifies) {
  ASSERT_TRUE(motor->ensure_control_mode(3, kAnswered));
  EXPECT_EQ(sim->register_u32(kRidCtrlMode), 3u);
  // A read, a write, and a single read-back that already shows mode 3.
  EXPECT_EQ(wire(), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 03 00 00 00",
                                              "7FF#01 00 33 0A 00 00 00 00"}));
}

// With mode writes ignored, all three read-backs report 1, so the protocol error comes from the
// last one. The four reads are the first read plus three read-backs.
TEST_F(DamiaoE2E, EnsureControlModeFailsItsVerify) {
  sim->set_ignore_mode_writes(true);
  const auto t0 = Clock::now();
  auto r = motor->ensure_control_mode(3, kAnswered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Protocol);
  EXPECT_EQ(r.error().text(), "control mode verify failed: expected 3, got 1");
  EXPECT_GE(Clock::now() - t0, 20ms);  // two pauses between the three read-backs
  EXPECT_EQ(sim->register_reads_seen(), 4);
  EXPECT_EQ(sim->register_writes_seen(), 1);
}

TEST_F(DamiaoE2E, EnsureControlModeToleratesAFirstReadTimeout) {
  // Only the first read goes unanswered, so its full 500ms passes before the write. reads_seen
  // counts that read plus one read-back.
  sim->skip_register_reads(1);
  const auto t0 = Clock::now();
  // The first read waits its time-out out; the later ones must be answered within it.
  auto r = motor->ensure_control_mode(4, 500ms);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_GE(Clock::now() - t0, 500ms);
  EXPECT_EQ(sim->register_u32(kRidCtrlMode), 4u);
  EXPECT_EQ(sim->register_reads_seen(), 2);
}

// The first read's time-out is tolerated, so the write still goes out, and then three read-backs
// time out. Four 20ms waits plus two 10ms pauses give the 100ms floor, and the last time-out is
// returned.
TEST_F(DamiaoE2E, EnsureControlModeOnASilentMotor) {
  sim->set_silent(true);
  const auto t0 = Clock::now();
  auto r = motor->ensure_control_mode(2, 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Timeout);
  EXPECT_EQ(r.error().text(), "register 10 not received within 20ms");
  // four read time-outs and two pauses
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_EQ(sim->register_reads_seen(), 4);
  EXPECT_EQ(sim->register_writes_seen(), 1);
}

// Inside an op scope the four waits share the scope's deadline, and an op that is over (deadline
// spent, or its client gone) sends no mode write after the first read: nothing more reaches the
// motor for an op nobody waits for.
TEST_F(DamiaoE2E, EnsureControlModeEndsWithItsOpScope) {
  sim->set_silent(true);
  {
    const auto t0 = Clock::now();
    // The scope's 150ms deadline cuts the 5s wait short, yet the error text still names the 5s
    // passed in.
    motor_core::OpScope scope(t0 + 150ms);
    auto r = motor->ensure_control_mode(2, 5s);
    const auto elapsed = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MotorErrorKind::Timeout);
    EXPECT_EQ(r.error().text(), "register 10 not received within 5s");
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 4s);
    // Only the first read reached the wire: after it the op is over, so no write follows.
    EXPECT_EQ(wire(), std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00"});
  }
  {
    // The client is already gone when the op's first wait begins: that wait still looks once.
    motor_core::OpScope scope(Clock::time_point::max(), [] { return true; });
    const auto t0 = Clock::now();
    auto r = motor->ensure_control_mode(2, 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "register 10 not received within 5s");
    EXPECT_LT(Clock::now() - t0, 4s);
    // The log was not cleared between the blocks, so the first block's read is still listed; this
    // block added one read and no write.
    EXPECT_EQ(wire(), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 33 0A 00 00 00 00"}));
  }
  EXPECT_EQ(sim->register_writes_seen(), 0);
}

// A send failure is not a time-out, so the first read's Io error comes back at once. The hub logs
// no frame for a failed send.
TEST_F(DamiaoE2E, EnsureControlModeReturnsOtherErrors) {
  hub->fail_sends(MotorError::io("bus gone"));
  auto r = motor->ensure_control_mode(3, 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(r.error().text(), "bus gone");
  EXPECT_TRUE(hub->sent_frames().empty());
}

// A single status request yields a state stamped after it; the simulator starts disabled and
// reports the position set by set_motion.
TEST_F(DamiaoE2E, RequestFreshState) {
  sim->set_motion(-2.0f, 0.0f, 0.0f);
  auto s = motor->request_fresh_state(kAnswered);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->status_name, "DISABLED");
  EXPECT_NEAR((*s)->pos, -2.0f, 1e-3f);
  EXPECT_EQ(wire(), std::vector<std::string>{"7FF#01 00 CC 00 00 00 00 00"});
}

// The cached state from enable is older than the request. After 50ms the call succeeds with an
// empty optional, and latest_state keeps the old state.
TEST_F(DamiaoE2E, RequestFreshStateIgnoresAnOlderState) {
  ASSERT_TRUE(motor->enable());
  ASSERT_TRUE(eventually([&] { return motor->latest_state().has_value(); }));
  sim->set_silent(true);
  const auto t0 = Clock::now();
  auto s = motor->request_fresh_state(50ms);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_TRUE(motor->latest_state().has_value());
}

// The wait runs on past the 40ms delay instead of returning an empty result.
TEST_F(DamiaoE2E, RequestFreshStateWaitsForALateReply) {
  sim->reply_delay = 40ms;
  const auto t0 = Clock::now();
  auto s = motor->request_fresh_state(kAnswered);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->has_value());
  EXPECT_GE(Clock::now() - t0, 40ms);
}

// The frames injected at 10ms and 15ms mirror a register write and a parameter store on the
// feedback id. classify_frame marks both as echoes, so neither is cached nor ends the wait.
TEST_F(DamiaoE2E, ServiceEchoDoesNotCountAsFreshState) {
  sim->set_silent(true);
  hub->inject(std_frame(0x11, unhex("01 00 55 0A 03 00 00 00")), 10ms);
  hub->inject(std_frame(0x11, unhex("01 00 AA 01 00 00 00 00")), 15ms);
  auto s = motor->request_fresh_state(60ms);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
  EXPECT_FALSE(motor->latest_state().has_value());
}

// Unlike a state that never arrives, a failed request is an error, passed through with its text.
TEST_F(DamiaoE2E, RequestFreshStateReturnsASendFailure) {
  hub->fail_sends(MotorError::io("bus gone"));
  auto s = motor->request_fresh_state(50ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "bus gone");
}

// set_zero_position needs a disabled motor, which is how the simulator starts. The reported
// position is 0 even though the motion was set to 3.
TEST_F(DamiaoE2E, SetZeroAnswersWithAState) {
  sim->set_motion(3.0f, 0, 0);
  ASSERT_TRUE(motor->set_zero_position());
  ASSERT_TRUE(eventually([&] { return motor->latest_state().has_value(); }));
  EXPECT_NEAR(motor->latest_state()->pos, 0.0f, 1e-3f);
}

// New ids are written, stored and take effect when the motor restarts; unsaved writes are lost.
TEST_F(DamiaoE2E, IdChangeTakesEffectAfterStoreAndPowerCycle) {
  ASSERT_TRUE(motor->write_register_u32(kRidMstId, 0x15));
  ASSERT_TRUE(motor->write_register_u32(kRidEscId, 5));
  ASSERT_TRUE(motor->store_parameters());
  ASSERT_TRUE(motor->write_register_u32(kRidTimeout, 7));  // not stored
  ASSERT_TRUE(eventually([&] { return sim->register_u32(kRidTimeout) == 7; }));
  // The third frame sent is the parameter store.
  EXPECT_EQ(wire()[2], "7FF#01 00 AA 01 00 00 00 00");
  // The motor still answers on id 1 and already reports the new ESC_ID of 5.
  EXPECT_EQ(motor->get_register_u32(kRidEscId, kAnswered).value_or(0), 5u);  // still on the old ids

  sim->power_cycle();
  // The unsaved TIMEOUT write is gone after the power cycle.
  EXPECT_EQ(sim->register_u32(kRidTimeout), 0u);
  auto moved = ctl->add_motor(5, 0x15, "4310");
  ASSERT_TRUE(moved.has_value());
  // A second driver motor on the new ids is accepted, since motor id 5 is not yet in use. It reads
  // back the stored feedback id.
  EXPECT_EQ((*moved)->get_register_u32(kRidMstId, kAnswered).value_or(0), 0x15u);
  // The old driver motor, still on id 1, now gets no answer.
  EXPECT_FALSE(motor->get_register_u32(kRidEscId, 30ms).has_value());
}

// Two motors with low nibbles 1 and 2 share one bus. Each driver motor claims only its own states
// and reads its own registers; 54 is the 8009 t_max from the model table.
TEST(DamiaoController, TwoMotorsOnOneBus) {
  auto hub = test_support::SimBusHub::create();
  auto sim1 = std::make_shared<SimDamiaoMotor>(1, 0x11, "4310");
  auto sim2 = std::make_shared<SimDamiaoMotor>(2, 0x12, "8009");
  hub->attach(sim1);
  hub->attach(sim2);
  DamiaoController ctl(hub->endpoint());
  auto m1 = ctl.add_motor(1, 0x11, "4310");
  auto m2 = ctl.add_motor(2, 0x12, "8009");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(ctl.motor_count().value(), 2u);
  EXPECT_EQ((*m1)->get_register_u32(kRidEscId, kAnswered).value_or(0), 1u);
  EXPECT_EQ((*m2)->get_register_u32(kRidEscId, kAnswered).value_or(0), 2u);
  EXPECT_EQ((*m2)->get_register_f32(kRidTmax, kAnswered).value_or(0), 54.0f);
  ASSERT_TRUE(ctl.enable_all());
  ASSERT_TRUE(eventually([&] { return (*m1)->latest_state() && (*m2)->latest_state(); }));
  EXPECT_EQ((*m1)->latest_state()->arbitration_id, 0x11u);
  EXPECT_EQ((*m2)->latest_state()->arbitration_id, 0x12u);
  EXPECT_EQ(sim1->status(), 1);
  EXPECT_EQ(sim2->status(), 1);
  ASSERT_TRUE(ctl.close_bus());
}

// Model names must match exactly, so 4310p fails and polling does not start. A second motor with
// an existing motor_id is refused even with another feedback id and model, and the first stays
// registered.
TEST(DamiaoController, AddMotorFailures) {
  auto hub = test_support::SimBusHub::create();
  DamiaoController ctl(hub->endpoint());
  auto bad = ctl.add_motor(1, 0x11, "4310p");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MotorErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().text(), "unknown Damiao model: 4310p");
  EXPECT_FALSE(ctl.core().polling());
  EXPECT_EQ(ctl.motor_count().value(), 0u);

  auto first = ctl.add_motor(5, 0x15, "4310");
  ASSERT_TRUE(first.has_value());
  auto dup = ctl.add_motor(5, 0x16, "6006");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "device with motor_id 5 already exists");
  EXPECT_EQ(ctl.motor_count().value(), 1u);
  EXPECT_EQ((*first)->feedback_id(), 0x15);
  ASSERT_TRUE(ctl.close_bus());
}

// Each constructor returns the open error unchanged, with its kind and text; the device path and
// interface name used here do not exist.
TEST(DamiaoController, OpenFailuresPassThrough) {
  auto serial = DamiaoController::new_dm_serial("/nonexistent/ttyDM0", 921600);
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(serial.error().kind(), MotorErrorKind::Io);
  EXPECT_TRUE(serial.error().text().starts_with("open serial port /nonexistent/ttyDM0 failed: ")) << serial.error().text();

  auto can = DamiaoController::new_socketcan("qmnosuch0");
  ASSERT_FALSE(can.has_value());
  EXPECT_TRUE(can.error().text().starts_with("if_nametoindex failed for qmnosuch0")) << can.error().text();
  auto fd = DamiaoController::new_socketcanfd("qmnosuch0");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(fd.error().text().starts_with("if_nametoindex failed for qmnosuch0")) << fd.error().text();
}

}  // namespace
}  // namespace motor_vendor_damiao
