// The one road of a request (an entry looked up once, run once, answered here or started on a
// thread of its own), the unsupported-op answer and the vendor test of the release before scans.
#include <gtest/gtest.h>

#include <span>

#include "tessiva/ops/op_index.hpp"
#include "tessiva/ops/param_stream.hpp"
#include "tessiva/ops/scan_release.hpp"
#include "tessiva/net/tick_schedule.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::ops {
namespace {

std::vector<std::string> g_calls;

OpResult first_op(const OpArgs& a) {
  g_calls.push_back("first:" + std::string(a.op));
  if (a.op == "fails") return Failure(std::string("first failed"));
  return Json("first");
}

OpResult second_op(const OpArgs& a) {
  g_calls.push_back("second:" + std::string(a.op));
  if (a.op == "stream_on") {
    a.state_stream = true;
    a.param_stream.enabled = true;
    return Json{{"dt", a.dt_ms}};
  }
  return Json("second");
}

OpResult scan_tool(const Json&, const Target& t) {
  g_calls.push_back("scan_tool");
  return Json{{"channel", t.channel}};
}

OpResult verify_tool(const Json&, const Target&) {
  g_calls.push_back("verify_tool");
  return std::unexpected(std::string("verify failed"));
}

// A tool that runs on a thread of its own for the requests that ask for one.
bool asks_for_thread(const Json& request, const Target&) { return request.contains("threaded"); }

OpResult threaded_body(const Json&, const Target&, scan::ProgressSender*) {
  g_calls.push_back("threaded_body");
  return Json("threaded");
}

constexpr ThreadedOp kOnItsOwnThread{asks_for_thread, threaded_body};

class RunOp : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }

  OpResult run(const OpEntry* entry, std::string_view op, const Json& req = Json::object()) {
    return run_op(entry, OpArgs{op, req, session, state_stream, params, 20});
  }

  static constexpr OpEntry kFirst{"shared", Family::NoPrelude, unchecked_op<first_op>};
  static constexpr OpEntry kSecond{"second", Family::NoPrelude, unchecked_op<second_op>};
  static constexpr OpEntry kVerify{.op = "verify", .family = Family::BusTool, .tool = verify_tool};
  static constexpr OpEntry kScan{
      .op = "scan", .family = Family::BusTool, .tool = scan_tool, .release_session_first = true};
  static constexpr OpEntry kThreadedScan{.op = "scan",
                                         .family = Family::BusTool,
                                         .tool = scan_tool,
                                         .release_session_first = true,
                                         .own_thread = &kOnItsOwnThread};
  session::SessionCtx session{Target{Vendor::Damiao, Transport::Auto, "can7", "", 0, "auto", 1, 0x11}};
  bool state_stream = false;
  ParamStream params;
};

TEST_F(RunOp, TheEntryLookedUpIsTheOneThatAnswers) {
  EXPECT_EQ(run(&kFirst, "shared"), Json("first"));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first:shared"}));

  g_calls.clear();
  EXPECT_EQ(run(&kSecond, "second"), Json("second"));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"second:second"}));

  g_calls.clear();
  EXPECT_EQ(run(&kFirst, "fails").error(), "first failed");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first:fails"}));
}

TEST_F(RunOp, OpsMayChangeTheConnectionsStreams) {
  EXPECT_EQ(run(&kSecond, "stream_on"), (Json{{"dt", 20}}));
  EXPECT_TRUE(state_stream);
  EXPECT_TRUE(params.enabled);
}

TEST_F(RunOp, ToolsRunOnTheSessionsTarget) {
  EXPECT_EQ(run(&kScan, "scan"), (Json{{"channel", "can7"}}));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan_tool"}));
  g_calls.clear();
  EXPECT_EQ(run(&kVerify, "verify").error(), "verify failed");
  EXPECT_EQ(g_calls.back(), "verify_tool");
}

// The road decides where an op runs: a tool whose `own_thread` takes the request is handed to the
// connection's starter, with its entry and the request itself, and answered by nothing here;
// everything else is answered here, whether a starter is offered or not.
TEST_F(RunOp, AToolOnItsOwnThreadIsStartedElseEveryOpIsAnsweredHere) {
  struct Case {
    const char* name;
    const OpEntry* entry;
    std::string_view op;
    Json request;
    bool offer_thread;
    std::optional<OpResult> answer;  // nothing: started
    std::vector<std::string> calls;
  };
  const Json threaded{{"threaded", true}};
  const OpResult channel = Json{{"channel", "can7"}};
  const Case cases[] = {
      {"started", &kThreadedScan, "scan", threaded, true, std::nullopt, {"start scan"}},
      {"the request stays here", &kThreadedScan, "scan", Json::object(), true, channel, {"scan_tool"}},
      {"no starter: here", &kThreadedScan, "scan", threaded, false, channel, {"scan_tool"}},
      {"not a threaded tool", &kScan, "scan", threaded, true, channel, {"scan_tool"}},
      {"a session op", &kFirst, "shared", threaded, true, Json("first"), {"first:shared"}},
      {"unsupported", nullptr, "scan", threaded, true, OpResult(std::unexpect, "unsupported op: scan"), {}},
      // The server's own scan runs on its own thread for a RobStride scan.
      {"the server's scan", find_op("scan"), "scan", Json{{"vendor", "robstride"}}, true, std::nullopt,
       {"start scan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    const StartOwnThread start = [&](const OpEntry& entry, const Json& request) {
      EXPECT_EQ(&entry, c.entry);
      EXPECT_EQ(&request, &c.request);
      g_calls.push_back("start " + std::string(entry.op));
    };
    const auto answer =
        run_op(c.entry, OpArgs{c.op, c.request, session, state_stream, params, 20}, c.offer_thread ? start : nullptr);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST_F(RunOp, AnOpWithoutEntryIsUnsupported) {
  for (std::string_view op : {"foo", "", "PING", "Scan"}) {
    EXPECT_EQ(find_op(op), nullptr) << op;
    EXPECT_EQ(run(find_op(op), op).error(), "unsupported op: " + std::string(op));
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(RunOp, ReleaseLeavesAStandbySessionAlone) {
  state_stream = true;
  params.enabled = true;
  release_session_before_scan("scan", Json{{"vendor", "damiao"}}, session, state_stream, params);
  EXPECT_TRUE(state_stream);
  EXPECT_TRUE(params.enabled);
}

// Whether a scan of `request`, on a session whose vendor is `fallback`, may probe `asked`.
struct VendorCase {
  std::string_view request;
  Vendor fallback;
  Vendor asked;
  bool expected;
};

void expect_vendor_cases(std::span<const VendorCase> cases) {
  for (const VendorCase& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    EXPECT_EQ(scan_request_may_include_vendor(Json::parse(c.request), c.fallback, c.asked), c.expected);
  }
}

TEST(ScanRequestVendor, Table) {
  const VendorCase cases[] = {
      {R"({})", Vendor::Damiao, Vendor::Damiao, true},
      {R"({})", Vendor::Damiao, Vendor::Robstride, false},
      {R"({"vendor":"RobStride"})", Vendor::Damiao, Vendor::Robstride, true},
      {R"({"vendor":"bogus"})", Vendor::Damiao, Vendor::Damiao, false},
      {R"({"vendor":5})", Vendor::Robstride, Vendor::Robstride, true},
      {R"({"vendors":["RobStride"]})", Vendor::Damiao, Vendor::Robstride, true},
      {R"({"vendors":[]})", Vendor::Damiao, Vendor::Damiao, false},
      {R"({"vendors":[],"vendor":"damiao"})", Vendor::Damiao, Vendor::Damiao, false},
      {R"({"vendors":"damiao"})", Vendor::Damiao, Vendor::Damiao, true},  // not an array: skipped
      {R"({"scans":[{"vendor":"DAMIAO"}]})", Vendor::Robstride, Vendor::Damiao, true},
      {R"({"scans":[{"vendor":" damiao"}]})", Vendor::Damiao, Vendor::Damiao, false},  // no trimming
      {R"({"requests":[1,null,{"vendor":7},"robstride"]})", Vendor::Damiao, Vendor::Robstride, true},
      {R"({"items":[{"vendor":"myactuator"}]})", Vendor::Damiao, Vendor::Damiao, false},
      {R"({"vendors":["hexfellow"],"items":[{"vendor":"Damiao"}]})", Vendor::Robstride, Vendor::Damiao, true},
      // Only ASCII case folding: a name that Unicode lower-casing would match does not.
      {R"({"vendors":["DAM\u0130AO"]})", Vendor::Robstride, Vendor::Damiao, false},
      {R"([1,2])", Vendor::Robstride, Vendor::Robstride, true},
  };
  expect_vendor_cases(cases);
}

// The release reads the vendors as the scans read them: an item that names no vendor scans the
// batch's own vendor (else the session's), a vendor's own object may name another vendor, and a
// list the batch does not read decides nothing.
TEST(ScanRequestVendor, AsTheBatchReadsItsItems) {
  const VendorCase cases[] = {
      {R"({"requests":[1]})", Vendor::Damiao, Vendor::Damiao, true},
      {R"({"scans":[{"start_id":1}],"vendor":"damiao"})", Vendor::Robstride, Vendor::Damiao, true},
      {R"({"items":[{"vendor":null}]})", Vendor::Robstride, Vendor::Robstride, true},
      {R"({"vendors":["hexfellow"],"hexfellow":{"vendor":"damiao"}})", Vendor::Robstride, Vendor::Damiao, true},
      {R"({"vendors":["hexfellow"],"hexfellow":{"vendor":"damiao"}})", Vendor::Robstride, Vendor::Hexfellow, false},
      {R"({"scans":null,"requests":["damiao"]})", Vendor::Damiao, Vendor::Damiao, false},
      {R"({"scans":[{"vendor":"hexfellow"}],"vendors":["damiao"]})", Vendor::Robstride, Vendor::Damiao, false},
      {R"({"scans":"x","vendors":["damiao"]})", Vendor::Robstride, Vendor::Damiao, true},
  };
  expect_vendor_cases(cases);
}

TEST(ParamStreamDefaults, StartValues) {
  const ParamStream p;
  EXPECT_EQ(p.ids, (std::vector<std::uint16_t>{0x7005, 0x7019, 0x701A, 0x701B, 0x701C, 0x3025, 0x302B, 0x302C}));
  EXPECT_EQ(p.every_ticks, 50u);
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.timeout_ms, 80u);
  EXPECT_FALSE(p.enabled);
  EXPECT_FALSE(p.vendor.has_value());
}

TEST(TickSchedule, FirstTickAtOnceThenMissedTicksAreSkipped) {
  using namespace std::chrono_literals;
  const auto t0 = net::TickSchedule::Clock::time_point{} + 1h;
  net::TickSchedule s(t0, 20);
  EXPECT_FALSE(s.take_due(t0 - 1ms));
  EXPECT_EQ(s.next(), t0);
  EXPECT_TRUE(s.due(t0));
  EXPECT_TRUE(s.take_due(t0));
  EXPECT_FALSE(s.due(t0 + 19ms));
  EXPECT_TRUE(s.due(t0 + 20ms));
  // The loop was busy for 105 ms: the deadlines 20 to 120 passed meanwhile. They make one late
  // tick, not six back to back, and the next one is back on the 20 ms grid.
  int fired = 0;
  while (s.take_due(t0 + 125ms)) ++fired;
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(s.next(), t0 + 140ms);
  // Taken exactly on a deadline: the next is one period on.
  EXPECT_TRUE(s.take_due(t0 + 140ms));
  EXPECT_EQ(s.next(), t0 + 160ms);
  // Late by less than a period: still that tick, and the grid holds.
  EXPECT_TRUE(s.take_due(t0 + 179ms));
  EXPECT_EQ(s.next(), t0 + 180ms);
}

TEST(TickSchedule, SkippingIdleTicksKeepsThePhase) {
  using namespace std::chrono_literals;
  const auto t0 = net::TickSchedule::Clock::time_point{} + 1h;
  net::TickSchedule s(t0, 20);
  s.take_due(t0 - 1ms);
  EXPECT_EQ(s.next(), t0);  // nothing due yet: unchanged
  s.take_due(t0);
  EXPECT_EQ(s.next(), t0 + 20ms);
  s.take_due(t0 + 1000ms + 5ms);  // idle for a second: the next deadline stays on the 20 ms grid
  EXPECT_EQ(s.next(), t0 + 1020ms);
  s.take_due(t0 + 1040ms);
  EXPECT_EQ(s.next(), t0 + 1060ms);
}

TEST(TickSchedule, HugePeriodSaturatesInsteadOfWrapping) {
  const auto t0 = net::TickSchedule::Clock::now();
  net::TickSchedule s(t0, UINT64_MAX);
  EXPECT_TRUE(s.due(t0));
  EXPECT_TRUE(s.take_due(t0));
  EXPECT_EQ(s.next(), net::TickSchedule::Clock::time_point::max());
  EXPECT_FALSE(s.due(t0 + std::chrono::hours(24 * 365 * 100)));
  EXPECT_FALSE(s.take_due(t0 + std::chrono::hours(24 * 365 * 100)));
  EXPECT_EQ(s.next(), net::TickSchedule::Clock::time_point::max());
  net::TickSchedule idle(t0, UINT64_MAX);
  idle.take_due(t0 + std::chrono::hours(1));
  EXPECT_EQ(idle.next(), net::TickSchedule::Clock::time_point::max());
}

TEST(TickSchedule, ZeroPeriodIsOneMillisecond) {
  using namespace std::chrono_literals;
  const auto t0 = net::TickSchedule::Clock::time_point{} + 1h;
  net::TickSchedule s(t0, 0);
  EXPECT_TRUE(s.take_due(t0 + 2500us));
  EXPECT_EQ(s.next(), t0 + 3ms);
}

TEST(ChooseSource, BothSourcesGetTurns) {
  std::minstd_rand rng(7);
  EXPECT_EQ(net::choose_source(false, false, rng), net::Source::None);
  EXPECT_EQ(net::choose_source(true, false, rng), net::Source::Message);
  EXPECT_EQ(net::choose_source(false, true, rng), net::Source::Tick);
  int messages = 0;
  for (int i = 0; i < 10000; ++i) messages += net::choose_source(true, true, rng) == net::Source::Message;
  EXPECT_GT(messages, 4500);
  EXPECT_LT(messages, 5500);
}

}  // namespace
}  // namespace tessiva::ops
