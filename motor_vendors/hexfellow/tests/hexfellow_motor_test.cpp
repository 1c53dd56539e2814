// The HexFellow motor end to end: a controller on the simulated bus, a simulated drive answering.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include "hexfellow_test_bench.hpp"
#include "test_support/lock_access.hpp"

// The driver's named locks, for the tests of what it reports when one is left broken.
template <>
struct motor_core::TestAccess<motor_vendor_hexfellow::HexfellowMotor> {
  static auto locks(motor_vendor_hexfellow::HexfellowMotor& m) { return std::tie(m.sdo_queue_, m.heartbeat_); }
};

namespace motor_vendor_hexfellow {
namespace {

using namespace std::chrono_literals;
using motor_core::MotorError;
using motor_core::MotorErrorKind;
using test_support::std_frame;
using bench::Bench;
using bench::enable_frames;
using bench::ScriptedNode;
using test_support::SimBusHub;
using test_support::SimHexfellowNode;
using Clock = std::chrono::steady_clock;

// Time-out for waits the simulated drive answers: its reply is on the bus once the request is
// sent, so this is only room for a loaded machine, where the polling thread runs late.
constexpr auto kAnswered = 5s;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- construction and routing -------------------------------------------------------------------

TEST(HexfellowMotor, CreateChecksModelThenNodeId) {
  struct Case {
    std::string model;
    uint16_t id;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"  ", 5, "hexfellow model cannot be empty"},
      {"", 5, "hexfellow model cannot be empty"},
      {"\u3000\t", 5, "hexfellow model cannot be empty"},
      {"", 0, "hexfellow model cannot be empty"},  // the model is checked first
      {"m", 0, "invalid Hexfellow motor-id 0, expected 1..127"},
      {"m", 128, "invalid Hexfellow motor-id 128, expected 1..127"},
      {"m", 0x7FF, "invalid Hexfellow motor-id 2047, expected 1..127"},
      {"m", 1, ""},
      {"m", 127, ""},
  };
  for (const auto& c : cases) {
    Bench b;
    auto m = b.ctl->add_motor(c.id, 0, c.model);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.id;
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.id;
    EXPECT_EQ(m.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(m.error().text(), c.error);
    EXPECT_EQ(*b.ctl->motor_count(), 0u);
    EXPECT_FALSE(b.ctl->core().polling());
    EXPECT_TRUE(b.sent().empty());
  }
}

TEST(HexfellowMotor, DeviceIdentityKeepsModelUntrimmed) {
  Bench b;
  auto m = b.ctl->add_motor(9, 0x123, " hx-50 ");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->vendor(), "hexfellow");
  EXPECT_EQ((*m)->model(), " hx-50 ");
  EXPECT_EQ((*m)->motor_id(), 9);
  EXPECT_EQ((*m)->feedback_id(), 0x123);
  EXPECT_TRUE(b.sent().empty());  // creating a motor sends nothing

  auto dup = b.ctl->add_motor(9, 0, "hx");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "device with motor_id 9 already exists");
}

TEST(HexfellowMotor, AcceptsOnlyItsNodesStandardFrames) {
  auto motor = HexfellowMotor::create(5, 0, "m", SimBusHub::create()->endpoint());
  ASSERT_TRUE(motor.has_value());
  struct Case {
    uint32_t id;
    bool extended;
    bool accepted;
  };
  const Case cases[] = {
      {0x585, false, true},  {0x705, false, true},  {0x185, false, true},  {0x285, false, true},
      {0x585, true, false},  {0x705, true, false},  {0x605, false, false}, {0x586, false, false},
      {0x584, false, false}, {0x005, false, false}, {0x385, false, false}, {0x000, false, false},
  };
  for (const auto& c : cases) {
    CanFrame f = c.extended ? test_support::ext_frame(c.id, {0x60}) : std_frame(c.id, {0x60});
    f.is_rx = true;
    EXPECT_EQ((*motor)->accepts_frame(f), c.accepted) << std::hex << c.id << (c.extended ? " ext" : "");
  }
}

// ---- SDO exchange -------------------------------------------------------------------------------

TEST(HexfellowSdo, ReadAndWriteReplyHandling) {
  struct Case {
    bool write;
    std::vector<uint8_t> reply;
    std::optional<uint32_t> value;  // read result on success
    MotorErrorKind kind;
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {false, {0x4F, 0x61, 0x60, 0x00, 0x12, 0x34, 0x56, 0x78}, 0x78563412, {}, ""},  // no masking to one byte
      {false, {0x43, 0x61, 0x60, 0x00, 0x01, 0x02, 0x03, 0x04}, 0x04030201, {}, ""},
      {false, {0x4B, 0x61, 0x60, 0x00, 0xFE, 0xFF, 0x00, 0x00}, 0x0000FFFE, {}, ""},
      {false, {0x47, 0x61, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00}, 0x00000001, {}, ""},
      {false, {0x80, 0x61, 0x60, 0x00, 0x00, 0x00, 0x02, 0x06}, {}, MotorErrorKind::Protocol,
       "sdo abort idx=0x6061 sub=0x00 code=0x06020000"},
      {false, {0x60, 0x61, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, MotorErrorKind::Protocol,
       "unexpected sdo read cmd=0x60 idx=0x6061 sub=0x00"},
      {true, {0x60, 0x40, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, {}, ""},
      {true, {0x60, 0x40, 0x60, 0x00}, {}, {}, ""},  // a short reply is still a reply
      {true, {0x80, 0x40, 0x60, 0x00, 0x02, 0x00, 0x01, 0x06}, {}, MotorErrorKind::Protocol,
       "sdo abort idx=0x6040 sub=0x00 code=0x06010002"},
      {true, {0x43, 0x40, 0x60, 0x00, 0x06, 0x00, 0x00, 0x00}, {}, MotorErrorKind::Protocol,
       "unexpected sdo write ack cmd=0x43 idx=0x6040 sub=0x00"},
  };
  for (const auto& c : cases) {
    Bench b;
    b.hub->attach(std::make_shared<ScriptedNode>([&](const CanFrame& f) -> std::vector<CanFrame> {
      if (f.arbitration_id != 0x605) return {};
      return {std_frame(0x585, c.reply)};
    }));
    auto m = b.add_motor(5);
    std::string label = test_support::hex(c.reply);
    if (c.write) {
      auto r = m->sdo_write_raw(0x6040, 0, 6, 2, kAnswered);
      EXPECT_EQ(b.sent(), std::vector<std::string>{"605#2B 40 60 00 06 00 00 00"}) << label;
      if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << label << ": " << r.error().text();
      } else {
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error().kind(), c.kind) << label;
        EXPECT_EQ(r.error().text(), c.error);
      }
    } else {
      auto r = m->sdo_read_raw(0x6061, kAnswered);
      EXPECT_EQ(b.sent(), std::vector<std::string>{"605#40 61 60 00 00 00 00 00"}) << label;
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error().text();
        EXPECT_EQ(*r, *c.value) << label;
      } else {
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error().kind(), c.kind) << label;
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

TEST(HexfellowSdo, SilentDriveTimesOut) {
  Bench b;
  auto node = b.add_node(5);
  node->set_silent(true);
  auto m = b.add_motor(5);

  const auto t0 = Clock::now();
  auto w = m->sdo_write_raw(0x607A, 0, 1, 4, 30ms);
  const auto waited = Clock::now() - t0;
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), MotorErrorKind::Timeout);
  EXPECT_EQ(w.error().text(), "sdo response timeout idx=0x607A sub=0x00");
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 2s);

  // The motor's disable is controlword 6 with a 200 ms wait.
  const auto t1 = Clock::now();
  auto d = m->disable();
  EXPECT_GE(Clock::now() - t1, 200ms);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "sdo response timeout idx=0x6040 sub=0x00");
  EXPECT_EQ(b.sent().back(), "605#2B 40 60 00 06 00 00 00");

  // A zero time-out still sends and looks once.
  auto r = m->sdo_read_raw(0x6041, 0ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sdo response timeout idx=0x6041 sub=0x00");
  EXPECT_EQ(b.sent().back(), "605#40 41 60 00 00 00 00 00");
}

TEST(HexfellowSdo, SendErrorIsReturnedAndNothingAwaited) {
  Bench b;
  b.add_node(5);
  auto m = b.add_motor(5);
  b.hub->fail_sends(MotorError::io("socketcanfd write failed: No buffer space available (os error 105)"));
  const auto t0 = Clock::now();
  auto r = m->sdo_read_raw(0x6041, kAnswered);
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(r.error().text(), "socketcanfd write failed: No buffer space available (os error 105)");
}

TEST(HexfellowSdo, QueuedReplyForAnotherObjectIsFoundLater) {
  Bench b;
  auto m = b.add_motor(5);
  b.hub->inject(std_frame(0x585, {0x4B, 0x33, 0x33, 0x01, 0xAA, 0xBB, 0x00, 0x00}));
  b.hub->inject(std_frame(0x585, {0x4B, 0x22, 0x22, 0x01, 0xCC, 0xDD, 0x00, 0x00}));
  // Waiting for the second reply passes over the first, which must stay queued.
  auto second = m->pop_matching_sdo_reply(0x2222, 1, kAnswered);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(test_support::hex(*second), "4B 22 22 01 CC DD 00 00");
  // A zero time-out still searches the queue once.
  auto first = m->pop_matching_sdo_reply(0x3333, 1, 0ns);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(test_support::hex(*first), "4B 33 33 01 AA BB 00 00");
  // Claimed replies are gone.
  auto again = m->pop_matching_sdo_reply(0x3333, 1, 0ns);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "sdo response timeout idx=0x3333 sub=0x01");
}

TEST(HexfellowSdo, RepliesSwappedOnTheWireReachTheirOwnRequests) {
  Bench b;
  auto node = b.add_node(5);
  node->set_value(0x6064, 0, 0x00200000);
  node->set_value(0x606C, 0, 0x00100000);
  auto m = b.add_motor(5);

  // The drive answers the second request first; each waiting request takes only its own reply.
  node->swap_next_pair();
  auto position = std::async(std::launch::async, [&] { return m->sdo_read_raw(0x6064, 2s); });
  ASSERT_TRUE(b.hub->wait_sent(1, 2s));
  auto velocity = m->sdo_read_raw(0x606C, 2s);
  auto pos = position.get();
  ASSERT_TRUE(pos.has_value()) << pos.error().text();
  ASSERT_TRUE(velocity.has_value()) << velocity.error().text();
  EXPECT_EQ(*pos, 0x00200000u);
  EXPECT_EQ(*velocity, 0x00100000u);
}

// A reply that arrives after its request timed out must not answer the next request for the same
// object: SDO carries no transaction id, so the driver drops such leftovers before asking again.
TEST(HexfellowSdo, LateReplyDoesNotAnswerTheNextRequest) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case c : {Case{"read", false}, Case{"write", true}}) {
    Bench b;
    auto node = b.add_node(5);
    auto m = b.add_motor(5);
    node->withhold(0x607A, 0);
    if (c.write) {
      node->set_object(0x607A, 0, 0, 4, /*writable=*/false);  // the late answer will be an abort
      EXPECT_FALSE(m->sdo_write_raw(0x607A, 0, 7, 4, 20ms).has_value()) << c.name;
    } else {
      node->set_value(0x607A, 0, 0x00080000);  // the late answer carries this stale value
      EXPECT_FALSE(m->sdo_read_raw(0x607A, 20ms).has_value()) << c.name;
    }
    node->stop_withholding(0x607A, 0);
    auto late = node->take_withheld();
    ASSERT_EQ(late.size(), 1u) << c.name;
    b.hub->inject(late[0]);
    // The node answers this read after the late reply reached the bus, so once it returns the late
    // reply sits in the motor's queue.
    ASSERT_TRUE(m->sdo_read_raw(0x6041, kAnswered).has_value()) << c.name;

    if (c.write) {
      node->set_object(0x607A, 0, 0, 4, /*writable=*/true);
      auto w = m->sdo_write_raw(0x607A, 0, 7, 4, kAnswered);
      EXPECT_TRUE(w.has_value()) << c.name << ": " << w.error().text();
      EXPECT_EQ(node->value(0x607A, 0), 7u);
    } else {
      node->set_value(0x607A, 0, 0x00100000);
      auto r = m->sdo_read_raw(0x607A, kAnswered);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, 0x00100000u) << c.name;
    }
  }
}

// Replies nobody asks for (another master's traffic, answers to abandoned requests) must not grow
// the queue without limit: beyond the capacity the oldest is dropped.
TEST(HexfellowSdo, UnclaimedRepliesAreBoundedOldestFirst) {
  struct Case {
    std::size_t foreign;  // replies between the oldest and the marker
    bool oldest_kept;
  };
  const Case cases[] = {
      {HexfellowMotor::kSdoQueueCapacity - 2, true},   // exactly full
      {HexfellowMotor::kSdoQueueCapacity - 1, false},  // one too many: the oldest goes
      {HexfellowMotor::kSdoQueueCapacity * 4, false},
  };
  for (const auto& c : cases) {
    Bench b;
    auto m = b.add_motor(5);
    b.hub->inject(std_frame(0x585, {0x43, 0x64, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00}));
    for (std::size_t i = 0; i < c.foreign; ++i) {
      const uint16_t index = static_cast<uint16_t>(0x3000 + i);
      b.hub->inject(std_frame(0x585, {0x43, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0, 0, 0, 0, 0}));
    }
    b.hub->inject(std_frame(0x585, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}));
    // Routing keeps bus order, so once the marker is claimed every earlier reply was queued.
    ASSERT_TRUE(m->pop_matching_sdo_reply(0x1000, 0, 2s).has_value()) << c.foreign;
    EXPECT_EQ(m->pop_matching_sdo_reply(0x6064, 0, 0ns).has_value(), c.oldest_kept) << c.foreign;
    // The newest foreign reply is always kept.
    const uint16_t newest = static_cast<uint16_t>(0x3000 + c.foreign - 1);
    EXPECT_TRUE(m->pop_matching_sdo_reply(newest, 0, 0ns).has_value()) << c.foreign;
  }
}

// ---- drive commands -----------------------------------------------------------------------------

TEST(HexfellowCommands, EnableSequenceFramesAndPauses) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);

  const auto t0 = Clock::now();
  ASSERT_TRUE(m->ensure_mode_enabled(5, kAnswered).has_value());
  EXPECT_GE(Clock::now() - t0, 50ms);

  EXPECT_EQ(b.sent(), enable_frames(5, 5));
  const auto log = b.hub->sent();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_GE(log[1].at - log[0].at, 20ms);  // settle after NMT start
  EXPECT_GE(log[3].at - log[2].at, 10ms);  // each controlword step settles
  EXPECT_GE(log[4].at - log[3].at, 10ms);

  EXPECT_EQ(node->nmt_state(), SimHexfellowNode::kStateOperational);
  EXPECT_EQ(node->value(0x6041, 0), 0x0237u);  // operation enabled
  EXPECT_EQ(node->value(0x6061, 0), 5u);

  // Nothing is skipped when the drive is already enabled in that mode.
  b.hub->clear_log();
  ASSERT_TRUE(m->enable().has_value());
  EXPECT_EQ(b.sent(), enable_frames(5, 1));
  EXPECT_EQ(node->nmt_starts(), 2);
}

TEST(HexfellowCommands, EnableStopsAtTheFirstFailure) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  node->set_object(0x6060, 0, 0, 1, /*writable=*/false);
  auto r = m->ensure_mode_enabled(5, kAnswered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sdo abort idx=0x6060 sub=0x00 code=0x06010002");
  EXPECT_EQ(b.sent(), (std::vector<std::string>{"000#01 05", "605#2F 60 60 00 05 00 00 00"}));

  b.hub->clear_log();
  b.hub->fail_sends(MotorError::io("socket already closed"));
  r = m->ensure_mode_enabled(1, kAnswered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "socket already closed");
  EXPECT_TRUE(b.sent().empty());
}

TEST(HexfellowCommands, MitWritesScaledFields) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  HexfellowMitCommand cmd;
  cmd.position = -0.25f;
  cmd.velocity = 1.0f;
  cmd.torque = 0.5f;
  cmd.kp = 65535;
  cmd.kd = 3;
  cmd.sub6 = 1000;
  ASSERT_TRUE(m->command_mit(cmd, kAnswered).has_value());
  EXPECT_EQ(b.sent(), concat(enable_frames(5, 5), {
                                                      "605#23 03 20 01 00 00 F8 FF",  // position -0.25 turn
                                                      "605#23 03 20 02 00 00 20 00",  // velocity 1 turn/s
                                                      "605#23 03 20 03 00 00 10 00",  // torque 0.5
                                                      "605#2B 03 20 04 FF FF 00 00",  // kp
                                                      "605#2B 03 20 05 03 00 00 00",  // kd
                                                      "605#2B 03 20 06 E8 03 00 00",  // sixth field
                                                  }));
  EXPECT_EQ(node->value(0x2003, 1), 0xFFF80000u);
  EXPECT_EQ(node->value(0x2003, 6), 1000u);
  EXPECT_EQ(node->value(0x6061, 0), 5u);
}

TEST(HexfellowCommands, MitStopsAtTheFirstFailedWrite) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  node->remove_object(0x2003, 4);
  auto r = m->command_mit(HexfellowMitCommand{0.5f, 0, 0, 10, 1, 1000}, kAnswered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Protocol);
  EXPECT_EQ(r.error().text(), "sdo abort idx=0x2003 sub=0x04 code=0x06090011");
  const auto sent = b.sent();
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.back(), "605#2B 03 20 04 0A 00 00 00");
  EXPECT_EQ(node->value(0x2003, 1), 0x00100000u);  // earlier writes stay done
}

TEST(HexfellowCommands, PositionVelocityMoveAndStatus) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  ASSERT_TRUE(m->command_pos_vel(kAnswered, 1.0f, -0.5f).has_value());
  EXPECT_EQ(b.sent(), concat(enable_frames(5, 1), {
                                                      "605#23 81 60 00 00 00 10 00",  // |velocity| 0.5 turn/s
                                                      "605#23 7A 60 00 00 00 20 00",  // position 1 turn
                                                      "605#2B 40 60 00 2F 00 00 00",
                                                      "605#2B 40 60 00 3F 00 00 00",  // new set-point
                                                      "605#2B 40 60 00 2F 00 00 00",
                                                  }));

  // The simulated drive completes the move; the status reads it back.
  b.hub->clear_log();
  auto s = m->query_status(kAnswered);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->position, 1.0f);
  EXPECT_EQ(s->mode_display, 1);
  EXPECT_EQ(s->statusword, 0x0237);
  EXPECT_EQ(b.sent(), (std::vector<std::string>{"605#40 61 60 00 00 00 00 00", "605#40 41 60 00 00 00 00 00",
                                                "605#40 64 60 00 00 00 00 00", "605#40 6C 60 00 00 00 00 00",
                                                "605#40 77 60 00 00 00 00 00"}));
}

// The commands of callers in radians: the same SDO writes as the turn-based commands above, and
// each exchange waits kCommandTimeout.
TEST(HexfellowCommands, RadianCommandsWriteTurnsAndWaitTheCommandTimeOut) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  // -pi/2 rad and 2pi rad/s are -0.25 turn and 1 turn/s; kp rounds up past 65535 and is held there.
  ASSERT_TRUE(m->command_mit_radians(-1.5707964f, 6.2831855f, 65535.6f, 2.5f, 0.5f).has_value());
  EXPECT_EQ(b.sent(), concat(enable_frames(5, 5), {
                                                      "605#23 03 20 01 00 00 F8 FF",
                                                      "605#23 03 20 02 00 00 20 00",
                                                      "605#23 03 20 03 00 00 10 00",
                                                      "605#2B 03 20 04 FF FF 00 00",
                                                      "605#2B 03 20 05 03 00 00 00",
                                                      "605#2B 03 20 06 E8 03 00 00",
                                                  }));
  b.hub->clear_log();
  // 2pi rad and a -pi rad/s limit: 1 turn at 0.5 turn/s.
  ASSERT_TRUE(m->command_pos_vel_radians(6.2831855f, -3.1415927f).has_value());
  EXPECT_EQ(b.sent(), concat(enable_frames(5, 1), {
                                                      "605#23 81 60 00 00 00 10 00",
                                                      "605#23 7A 60 00 00 00 20 00",
                                                      "605#2B 40 60 00 2F 00 00 00",
                                                      "605#2B 40 60 00 3F 00 00 00",
                                                      "605#2B 40 60 00 2F 00 00 00",
                                                  }));

  node->set_silent(true);
  for (const bool mit : {true, false}) {
    const auto t0 = Clock::now();
    auto r = mit ? m->command_mit_radians(0, 0, 0, 0, 0) : m->command_pos_vel_radians(0, 0);
    const auto waited = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "sdo response timeout idx=0x6060 sub=0x00");
    EXPECT_GE(waited, kCommandTimeout + 20ms);  // the pause after NMT start, then the mode write
    EXPECT_LT(waited, 5s);
  }
}

// The record a stop sends: zero targets, torque and gains, and the sixth field every MIT record
// of the front ends carries (the radian commands' above end in the same E8 03).
TEST(HexfellowCommands, ZeroRecordKeepsTheSixthField) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  ASSERT_TRUE(m->command_mit(HexfellowMitCommand::zero(), kAnswered).has_value());
  EXPECT_EQ(b.sent(), concat(enable_frames(5, 5), {
                                                      "605#23 03 20 01 00 00 00 00",
                                                      "605#23 03 20 02 00 00 00 00",
                                                      "605#23 03 20 03 00 00 00 00",
                                                      "605#2B 03 20 04 00 00 00 00",
                                                      "605#2B 03 20 05 00 00 00 00",
                                                      "605#2B 03 20 06 E8 03 00 00",
                                                  }));
  EXPECT_EQ(node->value(0x2003, 6), 1000u);
}

TEST(HexfellowStatusQuery, DecodesEveryField) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  node->set_value(0x6061, 0, 0xFB);
  node->set_value(0x6041, 0, 0x1637);
  node->set_value(0x6064, 0, 0xFFF00000);  // -0.5 turn
  node->set_value(0x606C, 0, 0x00400000);  // 2 turns/s
  node->set_value(0x6077, 0, 0xFFFE);      // -2
  auto s = m->query_status(kAnswered);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->mode_display, 0xFB);
  EXPECT_EQ(s->statusword, 0x1637);
  EXPECT_EQ(s->position, -0.5f);
  EXPECT_EQ(s->velocity, 2.0f);
  EXPECT_EQ(s->torque, -2);
  EXPECT_EQ(s->position_rad(), -3.1415927f);  // turns times 2pi in single precision
  EXPECT_EQ(s->velocity_rad_s(), 12.566371f);
  EXPECT_FALSE(s->heartbeat_seen);
  EXPECT_EQ(s->heartbeat_state, 0);
}

TEST(HexfellowStatusQuery, FailuresAndTheTolerantTorqueRead) {
  struct Case {
    const char* name;
    std::function<void(SimHexfellowNode&)> setup;
    std::string_view error;  // empty: succeeds with torque 0
    std::size_t requests;
  };
  const Case cases[] = {
      {"torque aborts", [](SimHexfellowNode& n) { n.remove_object(0x6077, 0); }, "", 5},
      {"torque silent", [](SimHexfellowNode& n) { n.withhold(0x6077, 0); }, "", 5},
      {"position silent", [](SimHexfellowNode& n) { n.withhold(0x6064, 0); },
       "sdo response timeout idx=0x6064 sub=0x00", 3},
      {"mode aborts", [](SimHexfellowNode& n) { n.remove_object(0x6061, 0); },
       "sdo abort idx=0x6061 sub=0x00 code=0x06020000", 1},
      {"velocity aborts", [](SimHexfellowNode& n) { n.remove_object(0x606C, 0); },
       "sdo abort idx=0x606C sub=0x00 code=0x06020000", 4},
  };
  for (const auto& c : cases) {
    Bench b;
    auto node = b.add_node(5);
    node->set_value(0x6077, 0, 0x0010);
    node->set_value(0x6064, 0, 0x00200000);
    c.setup(*node);
    auto m = b.add_motor(5);
    // Generous: an answered read must never time out on a loaded machine; the silent cases pay it.
    auto s = m->query_status(1s);
    EXPECT_EQ(b.sent().size(), c.requests) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
      EXPECT_EQ(s->torque, 0) << c.name;
      EXPECT_EQ(s->position, 1.0f) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(HexfellowStatusQuery, ReportsTheLastHeartbeat) {
  Bench b;
  auto node = b.add_node(5);
  auto m = b.add_motor(5);
  struct Step {
    CanFrame frame;
    bool seen;
    uint8_t state;
  };
  const Step steps[] = {
      {std_frame(0x705, {}), false, 0},         // DLC 0 changes nothing
      {std_frame(0x705, {0x7F}), true, 0x7F},   // pre-operational
      {std_frame(0x705, {}), true, 0x7F},
      {node->heartbeat(), true, 0x7F},          // the sim node is still pre-operational
      {std_frame(0x706, {0x05}), true, 0x7F},   // another node's heartbeat
      {std_frame(0x185, {0x05}), true, 0x7F},   // process data is ignored
      {std_frame(0x705, {0x05, 0x00}), true, 0x05},
  };
  for (const auto& s : steps) {
    // The node answers the status reads after the injected frame, so it has been routed by then.
    b.hub->inject(s.frame);
    auto st = m->query_status(kAnswered);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(st->heartbeat_seen, s.seen) << test_support::describe(s.frame);
    EXPECT_EQ(st->heartbeat_state, s.state) << test_support::describe(s.frame);
  }
}

TEST(HexfellowMotor, BrokenLocksAreReportedByName) {
  auto hub = SimBusHub::create();
  auto node = std::make_shared<SimHexfellowNode>(5);
  hub->attach(node);
  auto bus = hub->endpoint();

  auto q = HexfellowMotor::create(5, 0, "m", bus);
  ASSERT_TRUE(q.has_value());
  test_support::poison_lock(**q, "sdo queue");
  CanFrame reply = std_frame(0x585, {0x60, 0x40, 0x60, 0x00});
  reply.is_rx = true;
  auto p = (*q)->process_feedback_frame(reply);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(p.error().text(), "sdo queue lock poisoned");
  auto r = (*q)->sdo_read_raw(0x6041, 10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sdo queue lock poisoned");
  EXPECT_TRUE(hub->sent().empty());  // nothing is sent with a broken queue

  // With a broken heartbeat lock the five reads still run, then the copy fails.
  Bench b;
  b.add_node(5);
  auto m = b.add_motor(5);
  test_support::poison_lock(*m, "heartbeat");
  CanFrame hb = std_frame(0x705, {0x05});
  hb.is_rx = true;
  auto h = m->process_feedback_frame(hb);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "heartbeat lock poisoned");
  auto s = m->query_status(kAnswered);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(s.error().text(), "heartbeat lock poisoned");
  EXPECT_EQ(b.sent().size(), 5u);
}

TEST(HexfellowController, EnableAndDisableAllInNodeOrder) {
  Bench b;
  auto n2 = b.add_node(2);
  auto n1 = b.add_node(1);
  b.add_motor(2);
  b.add_motor(1);
  ASSERT_TRUE(b.ctl->enable_all().has_value());
  EXPECT_EQ(b.sent(), concat(enable_frames(1, 1), enable_frames(2, 1)));
  EXPECT_EQ(n1->value(0x6041, 0), 0x0237u);
  EXPECT_EQ(n2->value(0x6041, 0), 0x0237u);

  b.hub->clear_log();
  ASSERT_TRUE(b.ctl->disable_all().has_value());
  EXPECT_EQ(b.sent(), (std::vector<std::string>{"601#2B 40 60 00 06 00 00 00", "602#2B 40 60 00 06 00 00 00"}));
  EXPECT_EQ(n1->value(0x6041, 0), 0x0231u);  // ready to switch on
}

}  // namespace
}  // namespace motor_vendor_hexfellow
