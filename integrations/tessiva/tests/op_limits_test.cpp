// What the server puts around each op: the total wait by kind of op, and the look at a client's
// socket that tells the op's waits the client is gone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tessiva/net/op_limits.hpp"
#include "tessiva/net/progress_channel.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/protocol/request_fields.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessiva::ops::find_op;
using tessiva::net::op_deadline_for;
using tessiva::net::socket_gone;

// QUILLOMARIN_OP_WAIT_MS only ever shortens the total; anything else leaves the minute.
TEST(OpLimits, TheSettingShortensTheTotalAndNothingLengthensIt) {
  struct Case {
    std::optional<std::uint64_t> ms;
    std::chrono::milliseconds budget;
  };
  const Case cases[] = {
      {std::nullopt, 60'000ms}, {0, 60'000ms}, {1, 1ms}, {1500, 1500ms}, {60'000, 60'000ms}, {60'001, 60'000ms},
      {UINT64_MAX, 60'000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(tessiva::net::op_wait_budget_from(c.ms), c.budget) << c.ms.value_or(0);
}

TEST(OpLimits, OrdinaryOpsWaitAMinuteInAllScansAndIdToolsKeepTheirOwn) {
  // No QUILLOMARIN_OP_WAIT_MS in this test's environment: the real budget.
  EXPECT_EQ(tessiva::net::op_wait_budget(), 60'000ms);
  EXPECT_EQ(tessiva::net::op_wait_budget(), std::chrono::milliseconds(tessiva::protocol::kMaxOpWaitMs));
  for (const char* op : {"mit", "vel", "ensure_mode", "get_register_u32", "state_once", "read", "ping"}) {
    SCOPED_TRACE(op);
    ASSERT_NE(find_op(op), nullptr);
    const auto before = Clock::now();
    const auto deadline = op_deadline_for(find_op(op));
    EXPECT_GE(deadline, before + 60s);
    EXPECT_LE(deadline, Clock::now() + 60s);
  }
  const auto before = Clock::now();
  EXPECT_GE(op_deadline_for(nullptr), before + 60s);
  for (const char* op : {"scan", "batch_scan", "set_id", "verify"}) {
    SCOPED_TRACE(op);
    ASSERT_NE(find_op(op), nullptr);
    EXPECT_EQ(op_deadline_for(find_op(op)), Clock::time_point::max());
  }
}

struct SocketPair {
  int ours = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

TEST(OpLimits, ASocketIsGoneOnEndOfStreamOrClosePendingDataIsNoEnd) {
  {
    SocketPair s;
    EXPECT_FALSE(socket_gone(s.ours));
    // A request waiting to be read is a client still there.
    ASSERT_EQ(::write(s.peer, "x", 1), 1);
    EXPECT_FALSE(socket_gone(s.ours));
    // Its end of stream, even with the request still unread, is a client gone.
    ASSERT_EQ(::shutdown(s.peer, SHUT_WR), 0);
    EXPECT_TRUE(socket_gone(s.ours));
  }
  {
    SocketPair s;
    ::close(s.peer);
    s.peer = -1;
    EXPECT_TRUE(socket_gone(s.ours));
  }
  {
    // The peer that stops reading only is still there.
    SocketPair s;
    ASSERT_EQ(::shutdown(s.peer, SHUT_RD), 0);
    EXPECT_FALSE(socket_gone(s.ours));
  }
}

TEST(OpLimits, AThreadedOpsClientIsGoneOnceTheLoopDetachedOrItsSocketSaysSo) {
  tessiva::net::ProgressChannel channel([] {});
  int looks = 0;
  EXPECT_FALSE(channel.receiver_gone([&] {
    ++looks;
    return false;
  }));
  EXPECT_TRUE(channel.receiver_gone([&] {
    ++looks;
    return true;
  }));
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(channel.receiver_gone(nullptr));
  channel.detach_receiver();
  // Detached: the socket, which the loop may have closed by now, is not looked at.
  EXPECT_TRUE(channel.receiver_gone([&] {
    ++looks;
    return false;
  }));
  EXPECT_EQ(looks, 2);
}

}  // namespace
