// The HighTorque motor on the simulated bus: command frames, refusals, the status wait and zeroing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "motor_vendors/hightorque/hightorque_motor.hpp"
#include "test_support/lock_access.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"

// The driver's named locks, for the tests of what it reports when one is left broken.
template <>
struct motor_core::TestAccess<motor_vendor_hightorque::HightorqueMotor> {
  static auto locks(motor_vendor_hightorque::HightorqueMotor& m) { return std::tie(m.state_); }
};

namespace motor_vendor_hightorque {
namespace {

using namespace std::chrono_literals;
using motor_core::CanBus;
using motor_core::MotorError;
using test_support::describe;
using test_support::ext_frame;
using test_support::SimBusHub;
using test_support::SimHightorque;
using test_support::std_frame;
using test_support::unhex;
using Clock = std::chrono::steady_clock;

constexpr float kPi = 3.14159265f;

using test_support::sent;

CanFrame rx(CanFrame f) {
  f.is_rx = true;
  return f;
}

// Passes everything through to the simulated bus and records what the motor asked of it: the
// time-out of every receive, and optionally fails one chosen send.
class SpyBus final : public CanBus {
 public:
  explicit SpyBus(motor_core::CanBusPtr inner) : inner_(std::move(inner)) {}

  motor_core::Status send(const CanFrame& frame) override {
    {
      std::lock_guard lk(mu_);
      if (sends_++ == fail_send_at_) return motor_core::fail(MotorError::io("spy: send refused"));
    }
    return inner_->send(frame);
  }
  motor_core::Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lk(mu_);
      recv_timeouts_.push_back(timeout);
    }
    return inner_->recv(timeout);
  }
  motor_core::Status shutdown() override { return inner_->shutdown(); }

  void fail_send_at(int index) {
    std::lock_guard lk(mu_);
    fail_send_at_ = index;
  }
  std::vector<std::chrono::nanoseconds> recv_timeouts() const {
    std::lock_guard lk(mu_);
    return recv_timeouts_;
  }

 private:
  motor_core::CanBusPtr inner_;
  mutable std::mutex mu_;
  int sends_ = 0;
  int fail_send_at_ = -1;
  std::vector<std::chrono::nanoseconds> recv_timeouts_;
};

// One motor straight on a simulated bus, without a controller, so no polling thread competes
// with request_motor_feedback for the replies.
struct Rig {
  explicit Rig(uint16_t id = 1)
      : spy(std::make_shared<SpyBus>(hub->endpoint())), motor(HightorqueMotor::create(id, 0, "ht", spy)) {}
  std::shared_ptr<SimHightorque> sim(uint16_t id,
                                     SimHightorque::ReplyId style = SimHightorque::ReplyId::StandardHighByte) {
    auto s = std::make_shared<SimHightorque>(id, style);
    hub->attach(s);
    return s;
  }
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  std::shared_ptr<SpyBus> spy;
  std::shared_ptr<HightorqueMotor> motor;
};

TEST(HightorqueMotor, CreateKeepsItsFieldsAndSendsNothing) {
  auto hub = SimBusHub::create();
  auto m = HightorqueMotor::create(300, 0x1234, " HT ", hub->endpoint());
  EXPECT_EQ(m->vendor(), "hightorque");
  EXPECT_EQ(m->model(), " HT ");
  EXPECT_EQ(m->motor_id(), 300);
  EXPECT_EQ(m->feedback_id(), 0x1234);
  EXPECT_FALSE(m->latest_state());
  EXPECT_TRUE(hub->sent_frames().empty());
}

TEST(HightorqueMotor, CommandsSendOneFrameEach) {
  struct Case {
    std::string_view name;
    std::function<motor_core::Status(HightorqueMotor&)> run;
    std::string_view wire;
  };
  const Case kCases[] = {
      {"mit", [](HightorqueMotor& m) { return m.send_cmd_mit(kPi, -2 * kPi, 10, 1, 1.5f); },
       "x00008001#07 35 60 F0 96 00 88 13"},
      {"mit gains are not carried", [](HightorqueMotor& m) { return m.send_cmd_mit(kPi, -2 * kPi, 500, -3, 1.5f); },
       "x00008001#07 35 60 F0 96 00 88 13"},
      {"mit clamps", [](HightorqueMotor& m) { return m.send_cmd_mit(100, 0, 0, 0, -400); },
       "x00008001#07 35 00 00 00 80 FF 7F"},
      {"pos_vel", [](HightorqueMotor& m) { return m.send_cmd_pos_vel(0, 0); }, "x00008001#07 35 00 00 00 80 00 00"},
      {"vel", [](HightorqueMotor& m) { return m.send_cmd_vel(2 * kPi); }, "x00008001#07 07 00 80 A0 0F 00 80"},
      {"disable", [](HightorqueMotor& m) { return m.disable(); }, "x00008001#01 00 00"},
      {"store", [](HightorqueMotor& m) { return m.store_parameters(); }, "x00008001#05 B3 02 00 00"},
  };
  for (const auto& c : kCases) {
    Rig r;
    auto sim = r.sim(1);
    ASSERT_TRUE(c.run(*r.motor)) << c.name;
    EXPECT_EQ(sent(*r.hub), std::vector<std::string>{std::string(c.wire)}) << c.name;
    // The simulated motor sees the frame too, bytes past the DLC included.
    ASSERT_EQ(sim->commands().size(), 1u) << c.name;
    for (std::size_t i = sim->commands()[0].dlc; i < 8; ++i) EXPECT_EQ(sim->commands()[0].data[i], 0) << c.name;
  }
}

TEST(HightorqueMotor, UnofferedOperationsFailWithTheirTextsAndSendNothing) {
  struct Case {
    std::string_view name;
    std::function<motor_core::Status(HightorqueMotor&)> run;
    MotorError error;
  };
  const MotorError kMode =
      MotorError::invalid_argument("HighTorque mode must be 1(MIT)/2(POS_VEL)/3(VEL)/4(FORCE_POS)");
  const Case kCases[] = {
      {"enable", [](HightorqueMotor& m) { return m.enable(); },
       MotorError::unsupported("enable is not supported for HighTorque protocol")},
      {"clear_error", [](HightorqueMotor& m) { return m.clear_error(); },
       MotorError::invalid_argument("clear_error is not supported for HighTorque")},
      {"force_pos", [](HightorqueMotor& m) { return m.send_cmd_force_pos(1, 2, 0.5f); },
       MotorError::invalid_argument("send_force_pos is not supported for HighTorque ABI; use send_mit/send_pos_vel")},
      {"mode 0", [](HightorqueMotor& m) { return m.ensure_control_mode(0); }, kMode},
      {"mode 5", [](HightorqueMotor& m) { return m.ensure_control_mode(5); }, kMode},
      {"mode max", [](HightorqueMotor& m) { return m.ensure_control_mode(0xFFFFFFFFu); }, kMode},
  };
  for (const auto& c : kCases) {
    Rig r;
    auto got = c.run(*r.motor);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_TRUE(r.hub->sent_frames().empty()) << c.name;
  }
  Rig r;
  for (uint32_t mode : {1u, 2u, 3u, 4u}) EXPECT_TRUE(r.motor->ensure_control_mode(mode)) << mode;
  EXPECT_TRUE(r.hub->sent_frames().empty()) << "modes are accepted without a frame";
}

TEST(HightorqueMotor, SendFailuresAreReturnedUnchanged) {
  const MotorError boom = MotorError::io("socketcan write failed: No buffer space available (os error 105)");
  const std::function<motor_core::Status(HightorqueMotor&)> kCommands[] = {
      [](HightorqueMotor& m) { return m.send_cmd_mit(0, 0, 0, 0, 0); },
      [](HightorqueMotor& m) { return m.send_cmd_pos_vel(0, 0); },
      [](HightorqueMotor& m) { return m.send_cmd_vel(0); },
      [](HightorqueMotor& m) { return m.disable(); },
      [](HightorqueMotor& m) { return m.store_parameters(); },
      [](HightorqueMotor& m) { return m.request_motor_feedback(5s); },
  };
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    Rig r;
    r.hub->fail_sends(boom);
    const auto start = Clock::now();
    auto got = kCommands[i](*r.motor);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error(), boom) << i;
    EXPECT_LT(Clock::now() - start, 2s) << i << ": a failed send must not wait for a reply";
    EXPECT_TRUE(r.spy->recv_timeouts().empty()) << i;
  }
}

TEST(HightorqueMotor, AcceptsOnlyReceivedStatusRepliesFromItsOwnId) {
  auto hub = SimBusHub::create();
  auto m1 = HightorqueMotor::create(1, 0, "", hub->endpoint());
  auto m200 = HightorqueMotor::create(200, 0, "", hub->endpoint());
  const std::vector<uint8_t> reply = unhex("27 01 88 13 60 F0 96 00");
  struct Case {
    CanFrame frame;
    bool m1;
  };
  const Case kCases[] = {
      {rx(ext_frame(0x8001, reply)), true},
      {rx(std_frame(0x100, reply)), true},
      {rx(std_frame(0x001, reply)), true},
      {ext_frame(0x8001, reply), false},  // not received: a frame built for sending
      {rx(ext_frame(0x8002, reply)), false},
      {rx(std_frame(0x200, reply)), false},
      {rx(ext_frame(0x8001, unhex("27 01 88 13 60 F0 96"))), false},
      {rx(ext_frame(0x8001, unhex("27 00 88 13 60 F0 96 00"))), false},
      {rx(ext_frame(0x80C8, reply)), false},  // 200's command id reads as source 0x48
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(m1->accepts_frame(c.frame), c.m1) << describe(c.frame) << " rx " << c.frame.is_rx;
    EXPECT_FALSE(m200->accepts_frame(c.frame)) << "ids above 127 never match: " << describe(c.frame);
  }
}

TEST(HightorqueMotor, ProcessingStoresMatchingRepliesAndIgnoresTheRest) {
  auto hub = SimBusHub::create();
  auto m = HightorqueMotor::create(1, 0, "", hub->endpoint());
  // Not a reply of motor 1: success, nothing stored.
  for (auto f : {rx(ext_frame(0x8002, unhex("27 01 88 13 60 F0 96 00"))), rx(ext_frame(0x8001, unhex("01 00 00"))),
                 rx(ext_frame(0x8001, unhex("27 01 88 13 60 F0 96")))}) {
    ASSERT_TRUE(m->process_feedback_frame(f)) << describe(f);
    EXPECT_FALSE(m->latest_state()) << describe(f);
  }
  // is_rx plays no part here.
  ASSERT_TRUE(m->process_feedback_frame(ext_frame(0x8001, unhex("27 01 88 13 60 F0 96 00"))));
  auto s = m->latest_state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arbitration_id, 0x8001u);
  EXPECT_FLOAT_EQ(s->position, kPi);
  EXPECT_FLOAT_EQ(s->velocity, -2 * kPi);
  EXPECT_FLOAT_EQ(s->torque, 1.5f);
  EXPECT_EQ(s->motor_id, 1);

  // Each reply replaces the cache.
  ASSERT_TRUE(m->process_feedback_frame(rx(std_frame(0x100, unhex("27 01 00 00 00 00 9C FF")))));
  s = m->latest_state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arbitration_id, 0x100u);
  EXPECT_EQ(s->position, 0.0f);
  EXPECT_FLOAT_EQ(s->torque, -1.0f);

  test_support::poison_lock(*m, "state");
  auto got = m->process_feedback_frame(rx(std_frame(0x100, unhex("27 01 00 00 00 00 00 00"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MotorError::io("state lock poisoned"));
  EXPECT_FALSE(m->latest_state()) << "a broken cache reads as empty";
  EXPECT_TRUE(m->process_feedback_frame(rx(std_frame(0x200, unhex("27 01 00 00 00 00 00 00")))))
      << "frames of other motors never touch the lock";
}

TEST(HightorqueMotor, RequestFeedbackStoresTheReply) {
  struct Case {
    SimHightorque::ReplyId style;
    uint32_t reply_id;
  };
  const Case kCases[] = {
      {SimHightorque::ReplyId::StandardHighByte, 0x100},
      {SimHightorque::ReplyId::Extended, 0x8001},
  };
  for (const auto& c : kCases) {
    Rig r;
    auto sim = r.sim(1, c.style);
    sim->set_raw(5000, -4000, 150);
    // Frames that are not the awaited reply are read past.
    r.hub->inject(rx(ext_frame(0x8002, unhex("27 01 01 00 01 00 01 00"))));
    r.hub->inject(rx(ext_frame(0x8001, unhex("27 01 88 13 60 F0 96"))));
    r.hub->inject(rx(std_frame(0x100, unhex("28 01 00 00 00 00 00 00"))));
    sim->reply_delay = 5ms;

    ASSERT_FALSE(r.motor->latest_state());
    auto got = r.motor->request_motor_feedback(500ms);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(sent(*r.hub), std::vector<std::string>{"x00008001#17 01 00 00 00 00 00 00"});
    auto s = r.motor->latest_state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->arbitration_id, c.reply_id);
    EXPECT_FLOAT_EQ(s->position, kPi);
    EXPECT_FLOAT_EQ(s->velocity, -2 * kPi);
    EXPECT_FLOAT_EQ(s->torque, 1.5f);
    EXPECT_EQ(s->motor_id, 1);
  }
}

TEST(HightorqueMotor, RequestFeedbackSucceedsWhenThePollingThreadTookTheReply) {
  // Another reader (the controller's polling thread) decodes the reply first: the request must not
  // run into its time-out although the answer has arrived and is cached.
  Rig r;
  auto sim = r.sim(1);
  sim->set_silent(true);  // nothing reaches the waiting loop itself
  std::thread other([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r.motor->process_feedback_frame(rx(ext_frame(0x8001, unhex("27 01 88 13 60 F0 96 00")))));
  });
  const auto t0 = Clock::now();
  auto got = r.motor->request_motor_feedback(2s);
  other.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_LT(Clock::now() - t0, 1500ms);
  ASSERT_TRUE(r.motor->latest_state());
  EXPECT_FLOAT_EQ(r.motor->latest_state()->torque, 1.5f);
}

TEST(HightorqueMotor, RequestFeedbackTimesOutReceivingInShortSlices) {
  Rig r;
  auto sim = r.sim(1);
  sim->set_silent(true);
  // A reply of another motor is no answer.
  r.hub->inject(rx(ext_frame(0x8002, unhex("27 01 00 00 00 00 00 00"))), 10ms);

  // 200 ms rather than the 20 ms slice plus a little: the first slice is only a full one when the
  // wait starts receiving within (time-out - 20 ms) of taking its deadline, which a loaded machine
  // may not do within 30 ms.
  const auto start = Clock::now();
  auto got = r.motor->request_motor_feedback(200ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MotorError::timeout("HighTorque read timeout on motor id 1"));
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(sent(*r.hub), std::vector<std::string>{"x00008001#17 01 00 00 00 00 00 00"});
  EXPECT_FALSE(r.motor->latest_state());

  const auto slices = r.spy->recv_timeouts();
  // Usually about ten (one cut short by the early frame, the rest 20 ms); a loaded machine may
  // stretch a slice past the deadline, so only the size of each slice is asserted.
  ASSERT_FALSE(slices.empty());
  std::chrono::nanoseconds longest{0};
  for (auto s : slices) {
    EXPECT_GT(s, 0ns);
    longest = std::max(longest, s);
  }
  EXPECT_LE(longest, 20ms);
  EXPECT_EQ(slices.front(), 20ms) << "the first slice of a 200 ms wait is a full 20 ms";
}

TEST(HightorqueMotor, RequestFeedbackEdgesOfTheWait) {
  {
    Rig r(300);
    auto got = r.motor->request_motor_feedback(5ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MotorError::timeout("HighTorque read timeout on motor id 300"));
    EXPECT_EQ(sent(*r.hub), std::vector<std::string>{"x0000812C#17 01 00 00 00 00 00 00"});
  }
  {
    Rig r;
    r.sim(1);
    const MotorError broken = MotorError::io("poll failed: Interrupted system call (os error 4)");
    r.hub->fail_recvs(broken);
    auto got = r.motor->request_motor_feedback(500ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), broken);
  }
  {
    // A time-out beyond the clock's range waits for the reply instead of wrapping into the past.
    Rig r;
    r.sim(1)->reply_delay = 2ms;
    auto got = r.motor->request_motor_feedback(std::chrono::nanoseconds::max());
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_TRUE(r.motor->latest_state());
  }
  {
    // A zero or negative time-out still sends the request, then gives up at once.
    Rig r;
    r.sim(1);
    auto got = r.motor->request_motor_feedback(-1s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), motor_core::MotorErrorKind::Timeout);
    EXPECT_EQ(r.hub->sent_frames().size(), 1u);
  }
}

TEST(HightorqueMotor, RequestFeedbackSucceedsWithABrokenStateLock) {
  Rig r;
  r.sim(1)->set_raw(5000, 0, 0);
  test_support::poison_lock(*r.motor, "state");
  auto got = r.motor->request_motor_feedback(500ms);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_FALSE(r.motor->latest_state());
}

TEST(HightorqueMotor, SetZeroWaitsASecondBeforeStoring) {
  Rig r;
  ASSERT_TRUE(r.motor->set_zero_position());
  const auto log = r.hub->sent();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(describe(log[0].frame), "x00008001#40 01 04 64 20 63 0A");
  EXPECT_EQ(describe(log[1].frame), "x00008001#05 B3 02 00 00");
  EXPECT_GE(log[1].at - log[0].at, 1s);
  EXPECT_LT(log[1].at - log[0].at, 3s);
}

TEST(HightorqueMotor, SetZeroReturnsTheFirstSendError) {
  {
    // The zero frame fails: no pause, no store frame.
    Rig r;
    r.spy->fail_send_at(0);
    const auto start = Clock::now();
    auto got = r.motor->set_zero_position();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MotorError::io("spy: send refused"));
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(r.hub->sent_frames().empty());
  }
  {
    // The store frame fails after the pause: its error is the result.
    Rig r;
    r.spy->fail_send_at(1);
    const auto start = Clock::now();
    auto got = r.motor->set_zero_position();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MotorError::io("spy: send refused"));
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_EQ(sent(*r.hub), std::vector<std::string>{"x00008001#40 01 04 64 20 63 0A"});
  }
}

}  // namespace
}  // namespace motor_vendor_hightorque
