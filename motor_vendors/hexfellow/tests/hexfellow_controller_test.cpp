// Bus scans and direct SDO reads of the HexFellow controller, on the simulated bus.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "hexfellow_test_bench.hpp"
#include "test_support/lock_access.hpp"

namespace motor_vendor_hexfellow {
namespace {

using namespace std::chrono_literals;
using motor_core::MotorError;
using motor_core::MotorErrorKind;
using test_support::ext_frame;
using test_support::std_frame;
using bench::Bench;
using bench::ScriptedNode;
using test_support::SimBusHub;
using test_support::SimHexfellowNode;
using Clock = std::chrono::steady_clock;

// Each pair fails one rule: start after end, node 0, or node 128 and above. Every case must fail
// before any frame reaches the bus.
TEST(HexfellowScan, RejectsBadRangesBeforeSending) {
  const std::pair<uint16_t, uint16_t> ranges[] = {{5, 4}, {0, 3}, {0, 0}, {1, 128}, {128, 128}, {200, 100}};
  for (auto [first, last] : ranges) {
    Bench b;
    auto r = b.ctl->scan_ids(first, last, 1ms);
    ASSERT_FALSE(r.has_value()) << first << ".." << last;
    EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), "invalid scan range, expected 1..=127 and start<=end");
    EXPECT_TRUE(b.sent().empty());
  }
}

// A scan is refused once the controller holds a motor, even one the scan range would not reach.
TEST(HexfellowScan, RefusedOnceAMotorIsAdded) {
  Bench b;
  b.add_motor(3);
  auto r = b.ctl->scan_ids(1, 8, 1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().text(), "scan_ids should run before add_motor (to avoid polling interception)");
  EXPECT_TRUE(b.sent().empty());

  // When the motor map cannot be counted the scan cannot know it is alone on the bus.
  Bench c;
  // Breaking the lock named "motors" makes the scan fail with an Io error instead of proceeding
  // without the check.
  test_support::poison_lock(*c.ctl, "motors");
  auto p = c.ctl->scan_ids(1, 8, 1ms);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(p.error().text(), "motors lock poisoned");
  EXPECT_TRUE(c.sent().empty());
}

// Nodes are attached as 7 then 3, yet hits come back ordered by node.
TEST(HexfellowScan, FindsAnsweringNodesInOrder) {
  Bench b;
  auto n7 = b.add_node(7);
  auto n3 = b.add_node(3);
  // Node 7 keeps its hit with only the first of its four fields empty.
  n7->remove_object(0x1018, 3);  // one failed read still leaves a hit
  n7->set_value(0x1000, 0, 0x00040192);

  auto hits = b.ctl->scan_ids(2, 8, 20ms);
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  const std::vector<HexfellowScanHit> want = {
      {3, SimHexfellowNode::kDefaultSwVersion, SimHexfellowNode::kDefaultPeakTorque,
       SimHexfellowNode::kDefaultKpKdFactor, SimHexfellowNode::kDefaultDeviceType},
      {7, std::nullopt, SimHexfellowNode::kDefaultPeakTorque, SimHexfellowNode::kDefaultKpKdFactor, 0x00040192},
  };
  EXPECT_EQ(*hits, want);

  // One NMT start for every node, then four reads per node in a fixed order.
  const auto sent = b.sent();
  // One broadcast start plus four reads for each of nodes 2 to 8. Indices 1 to 4 belong to node 2,
  // so indices 5 to 8 are node 3's reads of 0x1018/3, 0x6076/0, 0x2003/7 and 0x1000/0, in that
  // order.
  ASSERT_EQ(sent.size(), 1u + 7 * 4);
  EXPECT_EQ(sent[0], "000#01 00");
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 5, sent.begin() + 9),
            (std::vector<std::string>{"603#40 18 10 03 00 00 00 00", "603#40 76 60 00 00 00 00 00", "603#40 03 20 07 00 00 00 00",
                                      "603#40 00 10 00 00 00 00 00"}));
  EXPECT_EQ(sent.back(), "608#40 00 10 00 00 00 00 00");
  // The single broadcast start reached every attached node, and node 7 saw it exactly once.
  EXPECT_EQ(n3->nmt_state(), SimHexfellowNode::kStateOperational);
  EXPECT_EQ(n7->nmt_starts(), 1);
}

// A node that aborts all four reads gives no hit, and the scan itself still succeeds.
TEST(HexfellowScan, NodeWithNoReadableObjectIsNoHit) {
  Bench b;
  auto n = b.add_node(4);
  for (auto [index, sub] : {std::pair<uint16_t, uint8_t>{0x1018, 3}, {0x6076, 0}, {0x2003, 7}, {0x1000, 0}})
    n->remove_object(index, sub);
  auto hits = b.ctl->scan_ids(4, 4, 50ms);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
}

// With no nodes attached and a zero time-out, every read is still sent: 1 + 127 × 4 = 509 frames.
// The first read goes to 0x601 and the last to 0x67F.
TEST(HexfellowScan, FullRangeVisitsEveryNode) {
  Bench b;
  const auto t0 = Clock::now();
  auto hits = b.ctl->scan_ids(1, 127, 0ns);
  EXPECT_LT(Clock::now() - t0, 20s);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  const auto sent = b.sent();
  ASSERT_EQ(sent.size(), 1u + 127 * 4);
  EXPECT_EQ(sent[1], "601#40 18 10 03 00 00 00 00");
  EXPECT_EQ(sent.back(), "67F#40 00 10 00 00 00 00 00");
}

// The failed start send ends the scan, leaving the sent log empty and returning the bus error
// text.
TEST(HexfellowScan, SendFailureOfTheNmtStartEndsTheScan) {
  Bench b;
  b.hub->fail_sends(MotorError::io("socket already closed"));
  auto r = b.ctl->scan_ids(1, 2, 1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "socket already closed");
  EXPECT_TRUE(b.sent().empty());
}

// Node 13 is not attached, so its read runs out the full 30 ms and reports a Timeout with the scan
// text. The sub-index missing from 0x6076 and the absent 0x5FFF come back as aborts with different
// codes.
TEST(HexfellowDirectRead, ValuesAbortsAndTimeouts) {
  Bench b;
  auto n = b.add_node(12);
  n->set_object(0x2005, 2, 0xBEEF, 2);
  struct Case {
    uint16_t node, index;
    uint8_t sub;
    std::optional<uint32_t> value;
    MotorErrorKind kind;
    std::string_view error;
  };
  const Case cases[] = {
      {12, 0x1018, 3, SimHexfellowNode::kDefaultSwVersion, {}, ""},
      {12, 0x2005, 2, 0xBEEF, {}, ""},
      {12, 0x6076, 1, {}, MotorErrorKind::Protocol, "sdo abort node=12 idx=0x6076 sub=0x01 code=0x06090011"},
      {12, 0x5FFF, 0, {}, MotorErrorKind::Protocol, "sdo abort node=12 idx=0x5FFF sub=0x00 code=0x06020000"},
      {13, 0x1018, 3, {}, MotorErrorKind::Timeout, "scan timeout node=13 idx=0x1018 sub=0x03"},
  };
  for (const auto& c : cases) {
    // Clearing the log lets each case check that exactly its one request was sent.
    b.hub->clear_log();
    const auto t0 = Clock::now();
    auto r = b.ctl->sdo_read_direct(c.node, c.index, c.sub, 30ms);
    char req[40];
    // Builds the expected upload text. Node 12, 0x2005 sub 2 gives "60C#40 05 20 02 00 00 00 00".
    std::snprintf(req, sizeof req, "%03X#40 %02X %02X %02X 00 00 00 00", 0x600 + c.node, c.index & 0xFF, c.index >> 8, c.sub);
    EXPECT_EQ(b.sent(), std::vector<std::string>{req});
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << req;
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().text(), c.error);
      if (c.kind == MotorErrorKind::Timeout) {
        EXPECT_GE(Clock::now() - t0, 30ms);
      }
    }
  }
}

// Only a full-length standard frame from the node's SDO server, naming the object, answers; every
// other frame on the bus is passed over.
TEST(HexfellowDirectRead, PassesOverFramesThatAreNotTheReply) {
  Bench b;
  // Only requests to 0x603 are answered, with five decoys first and the real reply last. Its four
  // data bytes 78 56 34 12 read little-endian as 0x12345678.
  b.hub->attach(std::make_shared<ScriptedNode>([](const CanFrame& f) -> std::vector<CanFrame> {
    if (f.arbitration_id != 0x603) return {};
    return {
        ext_frame(0x583, {0x43, 0x18, 0x10, 0x03, 0x11, 0x11, 0x11, 0x11}),  // extended: another protocol
        std_frame(0x583, {0x43, 0x18, 0x10, 0x03, 0x22, 0x22, 0x22}),        // DLC 7
        std_frame(0x584, {0x43, 0x18, 0x10, 0x03, 0x33, 0x33, 0x33, 0x33}),  // another node
        std_frame(0x583, {0x43, 0x18, 0x10, 0x02, 0x44, 0x44, 0x44, 0x44}),  // another sub-index
        std_frame(0x583, {0x60, 0x18, 0x10, 0x03, 0x55, 0x55, 0x55, 0x55}),  // not an upload reply
        std_frame(0x583, {0x4F, 0x18, 0x10, 0x03, 0x78, 0x56, 0x34, 0x12}),
    };
  }));
  auto r = b.ctl->sdo_read_direct(3, 0x1018, 3, 1s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 0x12345678u);

  // An extended frame carrying an abort is no abort either.
  Bench c;
  // An abort in an extended frame is skipped, so the standard reply that follows, with value 1, is
  // returned.
  c.hub->attach(std::make_shared<ScriptedNode>([](const CanFrame& f) -> std::vector<CanFrame> {
    if (f.arbitration_id != 0x603) return {};
    return {ext_frame(0x583, {0x80, 0x18, 0x10, 0x03, 0x00, 0x00, 0x02, 0x06}),
            std_frame(0x583, {0x43, 0x18, 0x10, 0x03, 0x01, 0x00, 0x00, 0x00})};
  }));
  auto a = c.ctl->sdo_read_direct(3, 0x1018, 3, 1s);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(*a, 1u);
}

// Send and receive failures are both passed back with their text unchanged.
TEST(HexfellowDirectRead, BusErrorsAreReturned) {
  Bench b;
  b.add_node(3);
  b.hub->fail_sends(MotorError::io("socketcanfd write failed: Network is down (os error 100)"));
  auto s = b.ctl->sdo_read_direct(3, 0x1000, 0, 100ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "socketcanfd write failed: Network is down (os error 100)");

  // This failure arrives on receive after the request was sent, and keeps the Io kind.
  b.hub->fail_recvs(MotorError::io("poll failed: Interrupted system call (os error 4)"));
  auto r = b.ctl->sdo_read_direct(3, 0x1000, 0, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
  EXPECT_EQ(r.error().text(), "poll failed: Interrupted system call (os error 4)");
}

// An unknown interface name fails at index lookup with an Io error whose text names the interface.
TEST(HexfellowController, OpensOnlyCanFd) {
  auto r = HexfellowController::new_socketcanfd("hxnosuch0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MotorErrorKind::Io);
  EXPECT_TRUE(r.error().text().starts_with("if_nametoindex failed for hxnosuch0: ")) << r.error().text();
}

}  // namespace
}  // namespace motor_vendor_hexfellow
