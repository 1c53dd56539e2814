// The pure rules of the server's front door: which browser origins an upgrade may come from, the
// order of the origin and token checks, the connection cap's setting, the rate-limited logs of
// the accept loop, and the door's counts of sessions and pending connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tessiva/net/front_door.hpp"
#include "tessiva/net/handshake_auth.hpp"
#include "tessiva/env.hpp"
#include "tessiva/rate_limited_log.hpp"

namespace tessiva::net {
namespace {

using namespace std::chrono_literals;

TEST(OriginRules, ParseAndLoopback) {
  struct Case {
    std::string_view origin;
    bool parses;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost", true, true},
      {"http://localhost:5173", true, true},
      {"https://LocalHost:8443", true, true},
      {"HTTP://LOCALHOST", true, true},
      {"http://127.0.0.1:8000", true, true},
      {"http://127.255.3.4", true, true},
      {"chrome-extension://127.0.0.1", true, true},
      {"http://[::1]:3000", true, true},
      {"http://[0:0:0:0:0:0:0:1]", true, true},
      {"http://[::ffff:127.0.0.1]", true, false},
      {"http://[::2]", true, false},
      {"http://128.0.0.1", true, false},
      {"http://10.0.0.5:8080", true, false},
      {"https://ui.example.org", true, false},
      // Names that merely begin like a loopback host.
      {"http://localhost.evil.example", true, false},
      {"http://127.0.0.1.evil.example", true, false},
      {"http://localhost.", true, false},
      {"http://127.0.0.1.", true, false},
      {"http://evil-localhost", true, false},
      // Other spellings of 127.0.0.1 are not taken as loopback.
      {"http://127.1", true, false},
      {"http://127.0.0.256", true, false},
      {"http://0177.0.0.1", true, false},
      {"http://2130706433", true, false},
      // Anything beyond scheme://host[:port] is no origin.
      {"null", false, false},
      {"", false, false},
      {"localhost", false, false},
      {"//localhost", false, false},
      {"://localhost", false, false},
      {"1http://localhost", false, false},
      {"http://", false, false},
      {"http://localhost/", false, false},
      {"http://localhost/app", false, false},
      {"http://localhost?x", false, false},
      {"http://localhost#x", false, false},
      {"http://user@localhost", false, false},
      {"http://evil.example@localhost", false, false},
      {"http://localhost@evil.example", false, false},
      {"http://localhost:", false, false},
      {"http://localhost:65536", false, false},
      {"http://localhost:123456", false, false},
      {"http://localhost:80:80", false, false},
      {"http://localhost:+80", false, false},
      {"http://local%68ost", false, false},
      {"http://localhost ", false, false},
      {"http://[::1", false, false},
      {"http://[]", false, false},
      {"http://[::1]x", false, false},
      {"http://[::1%lo]", false, false},
      {"http:/localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin));
    EXPECT_EQ(parse_origin(c.origin).has_value(), c.parses);
    EXPECT_EQ(origin_is_loopback(c.origin), c.loopback);
  }
}

TEST(OriginRules, Parts) {
  const auto p = parse_origin("https://Ui.Example.org:8443");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Ui.Example.org");
  EXPECT_EQ(p->port, std::uint16_t{8443});
  const auto v6 = parse_origin("http://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, std::nullopt);
  EXPECT_EQ(parse_origin("http://x:0")->port, std::uint16_t{0});
  EXPECT_EQ(parse_origin("http://x:65535")->port, std::uint16_t{65535});
}

TEST(OriginRules, AllowList) {
  struct Case {
    std::string_view origin;
    std::optional<std::string> list;
    bool allowed;
  };
  const std::string two = " https://ui.example.org ,\thttp://10.0.0.5:8080\t";
  const Case cases[] = {
      {"https://ui.example.org", two, true},
      {"HTTPS://UI.EXAMPLE.ORG", two, true},
      {"http://10.0.0.5:8080", two, true},
      {"  http://10.0.0.5:8080 ", two, true},  // blanks around the header value are no part of it
      {"http://10.0.0.5", two, false},
      {"http://10.0.0.5:8081", two, false},
      {"https://ui.example.org:443", two, false},
      {"https://ui.example.org/", two, false},
      {"http://ui.example.org", two, false},
      {"https://ui.example.org.evil", two, false},
      {"https://evil.example", two, false},
      {"null", two, false},
      {"https://evil.example", std::nullopt, false},
      {"https://evil.example", std::string(""), false},
      {"https://evil.example", std::string(" , ,"), false},
      // The list is not read as patterns: only a whole entry "*" allows everything.
      {"https://evil.example", std::string("https://*.example"), false},
      {"https://evil.example", std::string("*"), true},
      {"null", std::string(" * "), true},
      {"anything at all", std::string("https://a.example,*"), true},
      {"https://a.example", std::string("https://a.example,"), true},
      {"null", std::string("null"), true},
      // Loopback origins need no entry; foreign ones with bytes outside ASCII never match.
      {"http://localhost:3000", std::nullopt, true},
      {"http://127.0.0.1", std::string(""), true},
      {"https://\xC3\xA9.example", std::string("https://\xC3\x89.example"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " | " + c.list.value_or("<unset>"));
    EXPECT_EQ(origin_allowed(c.origin, c.list), c.allowed);
  }
  // A request without an Origin header is not a browser's and is not concerned.
  EXPECT_TRUE(origin_allowed(std::nullopt, std::nullopt));
}

TEST(OriginRules, VerdictOriginFirstThenToken) {
  const auto head = [](std::initializer_list<std::string_view> lines) {
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto l : lines) (r += l) += "\r\n";
    return r + "\r\n";
  };
  struct Case {
    std::string head;
    std::optional<std::string> token;
    std::optional<std::string> allowed;
    UpgradeVerdict verdict;
  };
  using V = UpgradeVerdict;
  const std::optional<std::string> none;
  const Case cases[] = {
      {head({}), none, none, V::Accept},
      {head({"Origin: https://evil.example"}), none, none, V::ForbiddenOrigin},
      {head({"origin: null"}), none, none, V::ForbiddenOrigin},
      {head({"ORIGIN: http://LOCALHOST:5173"}), none, none, V::Accept},
      {head({"Origin: https://ui.example.org"}), none, std::string("https://ui.example.org"), V::Accept},
      // Both checks fail: the origin is reported.
      {head({"Origin: https://evil.example"}), std::string("t"), none, V::ForbiddenOrigin},
      // The right token does not let a foreign page in...
      {head({"Origin: https://evil.example", "x-quillomarin-token: t"}), std::string("t"), none, V::ForbiddenOrigin},
      // ...and an allowed origin does not stand in for the token.
      {head({"Origin: http://localhost"}), std::string("t"), none, V::Unauthorized},
      {head({"Origin: https://ui.example.org"}), std::string("t"), std::string("*"), V::Unauthorized},
      {head({"Origin: http://localhost", "x-quillomarin-token: t"}), std::string("t"), none, V::Accept},
      {head({"Origin: https://ui.example.org", "authorization: Bearer t"}), std::string("t"),
       std::string("https://ui.example.org"), V::Accept},
      {head({"x-quillomarin-token: t"}), std::string("t"), none, V::Accept},
      {head({}), std::string("t"), none, V::Unauthorized},
      // The first of two Origin headers is the one read, like every header of the upgrade.
      {head({"Origin: http://localhost", "Origin: https://evil.example"}), none, none, V::Accept},
      {head({"Origin: https://evil.example", "Origin: http://localhost"}), none, none, V::ForbiddenOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(check_upgrade(c.head, c.token, c.allowed), c.verdict);
  }
}

TEST(AcceptFailureLog, FirstFailureThenOneSummaryPerInterval) {
  AcceptFailureLog log;
  const auto t0 = AcceptFailureLog::Clock::time_point{} + 1000s;
  const std::string e = "Too many open files (os error 24)";
  const std::string first = "[tessiva] accept failed: " + e + "; retrying";
  // Every 100 ms for 12 s: the first line, then a summary at 5 s and at 10 s.
  std::vector<std::pair<int, std::string>> lines;
  for (int i = 0; i <= 120; ++i)
    if (auto l = log.failed(e, t0 + i * 100ms)) lines.emplace_back(i, *l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(0, first));
  EXPECT_EQ(lines[1], std::make_pair(50, "[tessiva] accept failed 50 more times in 5s: " + e + "; retrying"));
  EXPECT_EQ(lines[2], std::make_pair(100, "[tessiva] accept failed 50 more times in 5s: " + e + "; retrying"));

  // 20 failures since the last line are not lost when the shortage ends: the next failure, however
  // late, reports them, with the time since that line and its own error.
  EXPECT_EQ(log.failed("Cannot allocate memory (os error 12)", t0 + 3600s),
            "[tessiva] accept failed 21 more times in 3590s: Cannot allocate memory (os error 12); retrying");
  // After a quiet interval with nothing unreported, a failure is a first one again.
  EXPECT_EQ(log.failed(e, t0 + 3600s + 4999ms), std::nullopt);
  EXPECT_EQ(log.failed(e, t0 + 3606s), "[tessiva] accept failed 2 more times in 6s: " + e + "; retrying");
  EXPECT_EQ(log.failed(e, t0 + 3611s), first);
  EXPECT_EQ(log.failed(e, t0 + 3611s), std::nullopt);
}

// A flood of refusals that stops: its summary comes when the interval is over, without waiting for
// another event; with nothing unreported there is nothing to flush.
TEST(RateLimitedLog, FlushWritesTheSummaryWhenItIsDue) {
  RateLimitedLog log("[tessiva] connection refused", "");
  const auto t0 = RateLimitedLog::Clock::time_point{} + 1000s;
  const std::string d = "too many connections (limit 3)";
  EXPECT_EQ(log.flush_due(), std::nullopt);
  EXPECT_EQ(log.flush(t0), std::nullopt);
  EXPECT_EQ(log.event(d, t0), "[tessiva] connection refused: too many connections (limit 3)");
  EXPECT_EQ(log.flush_due(), std::nullopt);  // the one event has its line
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(log.event(d, t0 + i * 10ms), std::nullopt);
  EXPECT_EQ(log.flush_due(), t0 + 5s);
  EXPECT_EQ(log.flush(t0 + 4999ms), std::nullopt);
  EXPECT_EQ(log.flush(t0 + 5s), "[tessiva] connection refused 7 more times in 5s: too many connections (limit 3)");
  EXPECT_EQ(log.flush_due(), std::nullopt);
  EXPECT_EQ(log.flush(t0 + 20s), std::nullopt);
  // Within the interval after a summary, events are counted again; the latest detail is the one shown.
  EXPECT_EQ(log.event(d, t0 + 6s), std::nullopt);
  EXPECT_EQ(log.event("too many connections (limit 4)", t0 + 7s), std::nullopt);
  EXPECT_EQ(log.flush(t0 + 12s), "[tessiva] connection refused 2 more times in 7s: too many connections (limit 4)");
  // After a quiet interval, an event is a first one again.
  EXPECT_EQ(log.event(d, t0 + 17s), "[tessiva] connection refused: too many connections (limit 3)");

  // A summary written by an event leaves nothing to flush, and the tail ends every line.
  AcceptFailureLog accept;
  const std::string e = "Too many open files (os error 24)";
  EXPECT_EQ(accept.failed(e, t0), "[tessiva] accept failed: " + e + "; retrying");
  EXPECT_EQ(accept.failed(e, t0 + 1s), std::nullopt);
  EXPECT_EQ(accept.flush_due(), t0 + 5s);
  EXPECT_EQ(accept.failed(e, t0 + 5s), "[tessiva] accept failed 2 more times in 5s: " + e + "; retrying");
  EXPECT_EQ(accept.flush_due(), std::nullopt);
  EXPECT_EQ(accept.flush(t0 + 60s), std::nullopt);
}

TEST(ConnectionCap, SettingIsAWholeNumberOfAtLeastOne) {
  EXPECT_EQ(kDefaultMaxConnections, 128u);
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 128},
      {"3", 3},
      {"+3", 3},
      {"1", 1},
      {"007", 7},
      {"100000", 100000},
      {"0", 128},
      {"", 128},
      {"+", 128},
      {"-3", 128},
      {" 3", 128},
      {"3 ", 128},
      {"3.0", 128},
      {"0x10", 128},
      {"many", 128},
      {"99999999999999999999999", 128},  // beyond any count
  };
  for (const auto& [value, cap] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(max_connections_from(value), cap);
  }
}

// The door's two counts, driven by hand on socket pairs: the test holds the client's end of each.
class DoorRig {
 public:
  ~DoorRig() {
    for (const auto& [server, client] : pairs_) {
      ::close(server);
      ::close(client);
    }
  }
  // A new connection's server side; its client side is client(i).
  int connect() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pairs_.emplace_back(sv[0], sv[1]);
    return sv[0];
  }
  // Whether the server has ended connection `i` (its client reads the end of the stream).
  bool ended(std::size_t i) const {
    char byte;
    return ::recv(pairs_.at(i).second, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::vector<std::pair<int, int>> pairs_;
};

TEST(FrontDoor, PendingConnectionsNeverTakeASessionsPlace) {
  DoorRig rig;
  FrontDoor door(/*cap=*/2, /*pending_limit=*/3);
  EXPECT_EQ(door.dropped_text(), "Handshake not finished: too many pending handshakes (limit 3)");
  std::vector<std::uint64_t> t;
  for (int i = 0; i < 3; ++i) t.push_back(door.enter(rig.connect()));
  EXPECT_EQ(door.pending(), 3u);
  EXPECT_FALSE(rig.ended(0));

  // A fourth drops the oldest at once; the others wait on.
  t.push_back(door.enter(rig.connect()));
  EXPECT_EQ(door.pending(), 3u);
  EXPECT_TRUE(rig.ended(0));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(rig.ended(i)) << i;
  EXPECT_EQ(door.admit(t[0]), Admission::Dropped);
  EXPECT_TRUE(door.leave_pending(t[0]));
  EXPECT_EQ(door.pending(), 3u);

  // Requests that pass their checks take the places; one more finds them taken and stays pending
  // while it is answered.
  EXPECT_EQ(door.admit(t[1]), Admission::Admitted);
  EXPECT_EQ(door.admit(t[2]), Admission::Admitted);
  EXPECT_EQ(door.sessions(), 2u);
  EXPECT_TRUE(door.full());
  EXPECT_EQ(door.admit(t[3]), Admission::Full);
  EXPECT_EQ(door.pending(), 1u);
  EXPECT_FALSE(door.leave_pending(t[3]));
  EXPECT_FALSE(door.leave_pending(t[1]));  // admitted: nothing to leave
  EXPECT_EQ(door.pending(), 0u);

  // However many arrive and are dropped meanwhile, the sessions keep their places and are never
  // shut down.
  for (int i = 0; i < 10; ++i) t.push_back(door.enter(rig.connect()));
  EXPECT_EQ(door.pending(), 3u);
  EXPECT_EQ(door.sessions(), 2u);
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_FALSE(rig.ended(i)) << i;
  for (std::size_t i = 4; i < 11; ++i) EXPECT_TRUE(rig.ended(i)) << i;
  for (std::size_t i = 11; i < 14; ++i) EXPECT_FALSE(rig.ended(i)) << i;

  // A session's end frees its place for the next request.
  door.leave_session();
  EXPECT_FALSE(door.full());
  EXPECT_EQ(door.admit(t[13]), Admission::Admitted);
  EXPECT_TRUE(door.full());
}

TEST(FrontDoor, APassLeavesItsPlacesWhenItGoes) {
  DoorRig rig;
  auto door = std::make_shared<FrontDoor>(/*cap=*/1, /*pending_limit=*/2);
  {
    DoorPass served(door, door->enter(rig.connect()));
    {
      DoorPass waiting(door, door->enter(rig.connect()));
      EXPECT_EQ(door->pending(), 2u);
      EXPECT_EQ(served.admit(), Admission::Admitted);
      EXPECT_EQ(waiting.admit(), Admission::Full);
      EXPECT_EQ(door->pending(), 1u);
    }
    EXPECT_EQ(door->pending(), 0u);
    EXPECT_EQ(door->sessions(), 1u);
  }
  EXPECT_EQ(door->sessions(), 0u);
  // Without a door, every request is admitted.
  DoorPass alone;
  EXPECT_EQ(alone.admit(), Admission::Admitted);
  EXPECT_FALSE(alone.leave_pending());
}


// A connection's thread is counted from its start to its last act; the accept loop starts none
// beyond the bound, and is woken when one ends while the bound was reached.
TEST(FrontDoor, ConnectionThreadsAreBoundedAndTheirEndWakesTheLoop) {
  FrontDoor door(/*cap=*/2, /*pending_limit=*/3);
  const auto woken = [&] {
    std::uint64_t n = 0;
    return ::read(door.wake_fd(), &n, sizeof n) == static_cast<ssize_t>(sizeof n);
  };
  for (std::size_t i = 0; i < 2 + 3 + kEndingThreads; ++i) EXPECT_TRUE(door.start_thread()) << i;
  EXPECT_FALSE(door.thread_room());
  EXPECT_FALSE(door.start_thread());
  EXPECT_EQ(door.threads(), 2 + 3 + kEndingThreads);
  EXPECT_FALSE(woken());
  door.thread_ended();
  EXPECT_TRUE(woken());
  EXPECT_TRUE(door.thread_room());
  EXPECT_TRUE(door.start_thread());
  // Below the bound, an end wakes nobody.
  door.thread_ended();
  door.thread_ended();
  EXPECT_TRUE(woken());  // the first of the two, at the bound
  EXPECT_FALSE(woken());
  EXPECT_EQ(door.threads(), 2 + 3 + kEndingThreads - 2);
}

// A refused client's socket goes to the accept loop, and the pass leaves the door first: its
// session's place is free before the client has read its answer.
TEST(FrontDoor, APassGivesItsPlaceUpBeforeItsEnd) {
  DoorRig rig;
  auto door = std::make_shared<FrontDoor>(/*cap=*/1, /*pending_limit=*/2);
  const int refused = rig.connect();
  {
    DoorPass pass(door, door->enter(refused));
    EXPECT_EQ(pass.admit(), Admission::Admitted);
    EXPECT_TRUE(door->full());
    EXPECT_TRUE(pass.hand_over(refused));
    EXPECT_FALSE(door->full());
    EXPECT_EQ(door->take_handed_over(), std::vector<int>{refused});
    EXPECT_EQ(door->take_handed_over(), std::vector<int>{});
  }
  EXPECT_EQ(door->sessions(), 0u);
  {
    DoorPass pass(door, door->enter(rig.connect()));
    EXPECT_EQ(pass.admit(), Admission::Admitted);
    pass.release();
    EXPECT_EQ(door->sessions(), 0u);
    pass.release();
  }
  EXPECT_EQ(door->sessions(), 0u);
  EXPECT_EQ(door->pending(), 0u);
  DoorPass alone;
  EXPECT_FALSE(alone.hand_over(refused));
}

// What a descriptor limit holds: 81 fixed, one for each connection in its upgrade or ending
// (64 + 8), six for each session.
TEST(DescriptorLimit, CapsAreLoweredToWhatTheLimitHolds) {
  EXPECT_EQ(kFixedDescriptors, 81u);
  struct Case {
    std::uint64_t limit;
    DoorCaps wanted;
    DoorCaps caps;
  };
  const Case cases[] = {
      {UINT64_MAX, {128, 64}, {128, 64}},
      {1024, {128, 64}, {128, 64}},
      {921, {128, 64}, {128, 64}},
      {920, {128, 64}, {127, 64}},
      {256, {128, 64}, {17, 64}},
      {256, {3, 64}, {3, 64}},
      {159, {128, 64}, {1, 64}},
      {158, {128, 64}, {1, 63}},
      {100, {128, 64}, {1, 5}},
      {32, {128, 64}, {1, 1}},
      {0, {128, 64}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const DoorCaps caps = fit_descriptor_limit(c.limit, c.wanted);
    EXPECT_EQ(caps.sessions, c.caps.sessions);
    EXPECT_EQ(caps.pending, c.caps.pending);
  }
  EXPECT_EQ(lowered_caps_line(256, {17, 64}),
            "[tessiva] descriptor limit 256: serving at most 17 connections and 64 pending upgrades");
  EXPECT_EQ(lowered_caps_line(81, {1, 1}),
            "[tessiva] descriptor limit 81: serving at most 1 connections and 1 pending upgrades");
  // Below the fixed part, the line says so and what still works.
  EXPECT_EQ(lowered_caps_line(80, {1, 1}),
            "[tessiva] descriptor limit 80: less than the 81 the server keeps for itself: serving at most 1 "
            "connections and 1 pending upgrades while descriptors last (one connection with its bus needs 15); "
            "a client that finds none free gets the 503");
}

}  // namespace
}  // namespace tessiva::net
