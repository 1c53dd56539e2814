// The motor object on a bare simulated bus: the frames each command puts on the wire, the frames
// it claims and how it caches them, and the set-zero guard.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "motor_vendors/damiao/damiao_motor.hpp"
#include "test_support/lock_access.hpp"
#include "test_support/sim_bus.hpp"

// The driver's named locks, for the tests of what it reports when one is left broken.
template <>
struct motor_core::TestAccess<motor_vendor_damiao::DamiaoMotor> {
  // std::tie yields lvalue references, so the test helpers work on the motor's own state_ and
  // register_cache_ members, not on copies.
  static auto locks(motor_vendor_damiao::DamiaoMotor& m) { return std::tie(m.state_, m.register_cache_); }
};

namespace motor_vendor_damiao {
namespace {

using namespace std::chrono_literals;
using motor_core::MotorErrorKind;
using test_support::describe;
using test_support::std_frame;
using test_support::unhex;

// Bundles a fresh simulated hub with one motor on its endpoint; each test builds its own, so the
// sent-frame log starts empty.
struct Bare {
  std::shared_ptr<test_support::SimBusHub> hub = test_support::SimBusHub::create();
  std::shared_ptr<DamiaoMotor> motor;
  explicit Bare(uint16_t motor_id, uint16_t feedback_id = 0x11, const std::string& model = "4310") {
    auto m = DamiaoMotor::create(motor_id, feedback_id, model, hub->endpoint());
    EXPECT_TRUE(m.has_value());
    motor = *m;
  }
  // Gives the newest sent frame in the text form the cases use, or an empty string when nothing
  // has been sent yet.
  std::string last_sent() const {
    auto f = hub->sent_frames();
    return f.empty() ? "" : describe(f.back());
  }
};

// A model name must match a catalogue row exactly: a different case, an empty name or a trailing
// space each fail with InvalidArgument, and the text carries the name. The largest 16-bit ids are
// accepted, the ranges come from the model's row (H3510 gives velocity ±280), and creating a motor
// puts no frame on the bus.
TEST(DamiaoMotor, CreateRefusesUnknownModel) {
  auto hub = test_support::SimBusHub::create();
  for (const char* model : {"4310p", "", "4310 "}) {
    auto m = DamiaoMotor::create(1, 0x11, model, hub->endpoint());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(m.error().text(), std::string("unknown Damiao model: ") + model);
  }
  auto ok = DamiaoMotor::create(0xFFFF, 0xFFFF, "H3510", hub->endpoint());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->vendor(), "damiao");
  EXPECT_EQ((*ok)->model(), "H3510");
  EXPECT_EQ((*ok)->motor_id(), 0xFFFF);
  EXPECT_EQ((*ok)->feedback_id(), 0xFFFF);
  EXPECT_EQ((*ok)->ranges().v.max, 280.0f);
  EXPECT_EQ((*ok)->ranges().v.min, -280.0f);
  EXPECT_TRUE(hub->sent_frames().empty());
}

// Every command of a motor with id 0x102, so the byte order of id-lo/id-hi shows.
TEST(DamiaoMotor, CommandFramesOnTheWire) {
  Bare b(0x102);
  auto& m = *b.motor;
  // The all-zero MIT case packs each field's range midpoint, 0x7FFF for position and 0x7FF for
  // velocity and torque, with kp and kd at 0.
  struct Case {
    const char* what;
    std::function<motor_core::Status()> run;
    const char* frame;
  };
  // Control frames go on the motor id as seven 0xFF bytes and a command byte (FC enable, FD
  // disable, FB clear, FE zero). Motion frames add 0x100, 0x200 or 0x300 to the id and carry
  // floats little-endian, so 1.5f (0x3FC00000) becomes 00 00 C0 3F. Service frames go to 0x7FF as
  // id-lo 02, id-hi 01, then the command (AA store, CC feedback, 55 write), the register and a
  // little-endian value. Force-position packs velocity and ratio as u16 codes: 50 gives 5000 (88
  // 13), 0.3 gives 3000 (B8 0B), -3 clamps to 0 and 2 to 10000 (10 27).
  const Case cases[] = {
      {"enable", [&] { return m.enable(); }, "102#FF FF FF FF FF FF FF FC"},
      {"disable", [&] { return m.disable(); }, "102#FF FF FF FF FF FF FF FD"},
      {"clear_error", [&] { return m.clear_error(); }, "102#FF FF FF FF FF FF FF FB"},
      {"set_zero", [&] { return m.set_zero_position(); }, "102#FF FF FF FF FF FF FF FE"},
      {"mit", [&] { return m.send_cmd_mit(0, 0, 0, 0, 0); }, "102#7F FF 7F F0 00 00 07 FF"},
      {"pos_vel", [&] { return m.send_cmd_pos_vel(1.5f, -2.0f); }, "202#00 00 C0 3F 00 00 00 C0"},
      {"vel", [&] { return m.send_cmd_vel(3.0f); }, "302#00 00 40 40 00 00 00 00"},
      {"force_pos", [&] { return m.send_cmd_force_pos(-1.0f, 50.0f, 0.3f); }, "402#00 00 80 BF 88 13 B8 0B"},
      {"force_pos clamps", [&] { return m.send_cmd_force_pos(0.0f, -3.0f, 2.0f); }, "402#00 00 00 00 00 00 10 27"},
      {"store", [&] { return m.store_parameters(); }, "7FF#02 01 AA 01 00 00 00 00"},
      {"feedback", [&] { return m.request_motor_feedback(); }, "7FF#02 01 CC 00 00 00 00 00"},
      {"write f32", [&] { return m.write_register_f32(21, 12.5f); }, "7FF#02 01 55 15 00 00 48 41"},
      {"write u32", [&] { return m.write_register_u32(10, 3); }, "7FF#02 01 55 0A 03 00 00 00"},
      {"write u32 big", [&] { return m.write_register_u32(9, 0x12345678); }, "7FF#02 01 55 09 78 56 34 12"},
  };
  // Every command, service ones included, must leave a standard, transmit-direction, eight-byte
  // frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.run().has_value());
    EXPECT_EQ(b.last_sent(), c.frame);
    const auto f = b.hub->sent_frames().back();
    EXPECT_FALSE(f.is_extended);
    EXPECT_FALSE(f.is_rx);
    EXPECT_EQ(f.dlc, 8);
  }
  // A register read sends its frame before waiting.
  (void)m.get_register_u32(8, 0ns);
  // Read command 0x33 with register 8 and an empty value field.
  EXPECT_EQ(b.last_sent(), "7FF#02 01 33 08 00 00 00 00");
}

// The time-out register counts 50 µs steps and saturates instead of wrapping.
TEST(DamiaoMotor, CanTimeoutWritesRegisterNineInFiftyMicrosecondSteps) {
  Bare b(0x102);
  struct Case {
    uint32_t ms;
    uint32_t value;
    const char* frame;
  };
  const Case cases[] = {
      {0, 0, "7FF#02 01 55 09 00 00 00 00"},
      {1000, 20000, "7FF#02 01 55 09 20 4E 00 00"},
      {214748364, 0xFFFFFFF0u, "7FF#02 01 55 09 F0 FF FF FF"},
      {214748365, 0xFFFFFFFFu, "7FF#02 01 55 09 FF FF FF FF"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, "7FF#02 01 55 09 FF FF FF FF"},
  };
  // The register value is ms × 20: 1000 ms gives 20000, sent as 20 4E 00 00. 214748364 × 20 is
  // 0xFFFFFFF0, the largest product that fits. One more millisecond would give 4294967300, so it
  // is held at 0xFFFFFFFF. The method's return value must equal the free function's result and the
  // value in the frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(can_timeout_register_value(c.ms), c.value);
    auto r = b.motor->set_can_timeout_ms(c.ms);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.value);
    EXPECT_EQ(b.last_sent(), c.frame);
  }
  // The injected send error comes back unchanged as the method's error.
  b.hub->fail_sends(motor_core::MotorError::io("bus gone"));
  auto r = b.motor->set_can_timeout_ms(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bus gone");
}

// The motion offsets are added in 32 bits: a high motor id must not wrap onto the MIT identifier
// of a low one (0x300 + 0xFD00 would be 0x000 in 16 bits), so the transport can refuse it.
TEST(DamiaoMotor, MotionIdentifiersDoNotWrap) {
  struct Case {
    uint16_t motor_id;
    uint32_t pos_vel, vel, force_pos;
  };
  constexpr Case kCases[] = {
      {0x001, 0x101, 0x201, 0x301},
      {0x4FF, 0x5FF, 0x6FF, 0x7FF},
      {0xFD00, 0xFE00, 0xFF00, 0x10000},
      {0xFE00, 0xFF00, 0x10000, 0x10100},
      {0xFFFF, 0x100FF, 0x101FF, 0x102FF},
  };
  // From 0xFD00 up, at least one offset carries past 0xFFFF. The expected ids keep that carry, for
  // example 0xFFFF + 0x100 = 0x100FF.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.motor_id);
    Bare b(c.motor_id);
    ASSERT_TRUE(b.motor->send_cmd_pos_vel(0, 0));
    ASSERT_TRUE(b.motor->send_cmd_vel(0));
    ASSERT_TRUE(b.motor->send_cmd_force_pos(0, 0, 0));
    const auto sent = b.hub->sent_frames();
    // Exactly three frames: each motion command sends only its own frame.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].arbitration_id, c.pos_vel);
    EXPECT_EQ(sent[1].arbitration_id, c.vel);
    EXPECT_EQ(sent[2].arbitration_id, c.force_pos);
  }
}

// This is motor 0x1A answering on 0x11. It takes any standard frame on its feedback id, even one
// with no data. On any other standard id it takes a frame only when dlc is above zero and byte 0's
// low nibble equals its own id's low nibble, here A. Extended frames are refused on either id.
TEST(DamiaoMotor, AcceptsFrames) {
  Bare b(0x1A, 0x11);
  auto ext = [](uint32_t id, const char* data) {
    auto f = test_support::ext_frame(id, unhex(data));
    f.is_rx = true;
    return f;
  };
  auto std_ = [](uint32_t id, const char* data) {
    auto f = std_frame(id, unhex(data));
    f.is_rx = true;
    return f;
  };
  struct Case {
    const char* what;
    motor_core::CanFrame frame;
    bool accepted;
  };
  const Case cases[] = {
      {"feedback id", std_(0x11, "00 00 00 00 00 00 00 00"), true},
      {"feedback id, no data", std_(0x11, ""), true},
      {"extended feedback id", ext(0x11, "1A 00 00 00 00 00 00 00"), false},
      {"other id, own nibble", std_(0x22, "1A 00 00 00 00 00 00 00"), true},
      {"other id, register reply with own id-lo", std_(0x22, "1A 00 33 0A 01 00 00 00"), true},
      {"other id, other nibble", std_(0x22, "1B 00 00 00 00 00 00 00"), false},
      {"other id, own nibble but dlc 0", [] {
         // The data byte is set while dlc stays 0, so accepting this frame would mean byte 0 was
         // read past dlc.
         auto f = std_frame(0x22, {});
         f.data[0] = 0x0A;
         return f;
       }(), false},
      {"extended, own nibble", ext(0x22, "0A"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(b.motor->accepts_frame(c.frame), c.accepted) << c.what;
}

TEST(DamiaoMotor, FeedbackFramesUpdateTheRightCache) {
  Bare b(1, 0x11);
  auto& m = *b.motor;
  EXPECT_FALSE(m.latest_state().has_value());

  // A register reply and the echoes of a write and a store are not states.
  for (const char* data : {"01 00 33 0A 03 00 00 00", "01 00 55 0A 03 00 00 00", "01 00 AA 01 00 00 00 00"}) {
    // A register reply (0x33 with a known register) and the write and store echoes (0x55, 0xAA)
    // are all consumed without error, yet none of them fills latest_state.
    ASSERT_TRUE(m.process_feedback_frame(std_frame(0x11, unhex(data)))) << data;
    EXPECT_FALSE(m.latest_state().has_value()) << data;
  }

  // Byte 0 0x11 means status 1 (ENABLED) for motor 1; byte 6 0x28 is the MOS temperature, 40.
  ASSERT_TRUE(m.process_feedback_frame(std_frame(0x11, unhex("11 80 00 80 08 00 28 2D"))));
  auto s = m.latest_state();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status_name, "ENABLED");
  EXPECT_EQ(s->t_mos, 40.0f);

  // An echo after a state leaves the state as it was.
  ASSERT_TRUE(m.process_feedback_frame(std_frame(0x11, unhex("01 00 55 15 00 00 48 41"))));
  EXPECT_EQ(m.latest_state(), s);

  // Byte 3 without a register row: decoded as a state frame.
  ASSERT_TRUE(m.process_feedback_frame(std_frame(0x11, unhex("01 00 33 28 03 00 00 00"))));
  s = m.latest_state();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status_name, "DISABLED");
  EXPECT_EQ(s->t_mos, 0.0f);
  EXPECT_FLOAT_EQ(s->pos, -12.5f + 25.0f * 0x33 / 65535.0f);
}

// set_zero_position sends FE only while the motor counts as disabled, and a refusal sends nothing.
// The disabled flag changes only when an enable or disable send succeeds.
TEST(DamiaoMotor, SetZeroOnlyWhenDisabled) {
  using Clock = std::chrono::steady_clock;
  Bare b(0x1A);
  auto& m = *b.motor;

  // A new motor counts as disabled; the zero takes 20 ms to settle.
  auto t0 = Clock::now();
  ASSERT_TRUE(m.set_zero_position());
  // The call blocks for at least the 20 ms settle time before returning.
  EXPECT_GE(Clock::now() - t0, 20ms);
  EXPECT_EQ(b.last_sent(), "01A#FF FF FF FF FF FF FF FE");

  ASSERT_TRUE(m.enable());
  const auto before = b.hub->sent_frames().size();
  auto r = m.set_zero_position();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().text(), "motor 0x1A is not disabled; set_zero_position skipped. call disable() first");
  EXPECT_EQ(b.hub->sent_frames().size(), before);

  // A failed disable leaves the motor counted as enabled.
  b.hub->fail_sends(motor_core::MotorError::io("write failed"));
  // The injected error is used up by this one send, so a later disable goes through.
  auto d = m.disable();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "write failed");
  EXPECT_FALSE(m.is_disabled());
  // Refused by the guard, because the failed disable left the motor counted as enabled.
  EXPECT_FALSE(m.set_zero_position().has_value());

  ASSERT_TRUE(m.disable());
  ASSERT_TRUE(m.set_zero_position());

  // A failed enable leaves it disabled.
  b.hub->fail_sends(motor_core::MotorError::io("write failed"));
  EXPECT_FALSE(m.enable().has_value());
  EXPECT_TRUE(m.is_disabled());
  // The failed enable left the flag at disabled, and the injected failure is already spent, so the
  // zero goes out.
  EXPECT_TRUE(m.set_zero_position().has_value());

  // A failed zero send is returned as it is.
  b.hub->fail_sends(motor_core::MotorError::io("write failed"));
  // The guard passes here, so this error comes from the send itself.
  auto z = m.set_zero_position();
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().text(), "write failed");
}

// A poisoned lock turns into an Io error naming that lock, never a crash. latest_state just
// reports nothing, while feedback processing and the waiting calls return the error.
TEST(DamiaoMotor, BrokenLocksAreReportedNotFatal) {
  Bare b(1, 0x11);
  auto& m = *b.motor;
  ASSERT_TRUE(m.process_feedback_frame(std_frame(0x11, unhex("11 80 00 80 08 00 28 2D"))));
  test_support::poison_lock(m, "state");
  // The state cached by the earlier frame is hidden, not returned, once its lock is poisoned.
  EXPECT_FALSE(m.latest_state().has_value());
  auto p = m.process_feedback_frame(std_frame(0x11, unhex("11 80 00 80 08 00 28 2D")));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(p.error().text(), "state lock poisoned");
  // Gives the lock error, not a time-out.
  auto fresh = m.request_fresh_state(50ms);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().text(), "state lock poisoned");

  test_support::poison_lock(m, "register cache");
  // A register reply goes to the register cache, so it reports that lock's failure.
  auto r = m.process_feedback_frame(std_frame(0x11, unhex("01 00 33 0A 03 00 00 00")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "register cache lock poisoned");
  // Io with the lock text, not a time-out.
  auto g = m.get_register_u32(10, 50ms);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(g.error().text(), "register cache lock poisoned");
}

}  // namespace
}  // namespace motor_vendor_damiao
