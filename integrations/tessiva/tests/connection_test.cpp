// The connection loop run in this process on a real loopback socket, with a scripted RobStride
// scan and a tick observer: progress forwarding, ordering around a scan, and the tick clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "tessiva/net/connection.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "motor_core/deadline.hpp"
#include "motor_core/op_scope.hpp"
#include "motor_core/wait.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace tessiva_test {
namespace {

using namespace std::chrono_literals;
using tessiva::Json;
using tessiva::OpResult;
using tessiva::Target;
using tessiva::scan::ProgressSender;
using Clock = std::chrono::steady_clock;

// Serves exactly one connection with `handle_socket` on a thread of its own.
class OneConnectionServer {
 public:
  OneConnectionServer(tessiva::ServerConfig config, tessiva::net::ConnectionHooks hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)) {
    ::unsetenv("QUILLOMARIN_WS_TOKEN");
    listen_fd_ = tessiva_test::listen_on_loopback(port_, 4);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      result_.set_value(fd < 0 ? std::optional<std::string>("accept failed")
                               : tessiva::net::handle_socket(fd, config_, hooks_));
    });
  }

  ~OneConnectionServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }

  // How the connection ended, once it has.
  std::optional<std::optional<std::string>> result(std::chrono::milliseconds timeout) {
    auto f = result_.get_future();
    if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  tessiva::ServerConfig config_;
  tessiva::net::ConnectionHooks hooks_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::optional<std::string>> result_;
  std::thread thread_;
};

std::unique_ptr<WsClient> connect_ready(std::uint16_t port) {
  std::string err;
  auto c = WsClient::connect(port, {}, &err);
  EXPECT_NE(c, nullptr) << err;
  if (c) {
    EXPECT_TRUE(c->next_text().starts_with(R"({"data":{"connected_bus":false)"));
  }
  return c;
}

// A one-shot signal between the scripted scan and the test.
class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds t) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, t, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ProgressScan, EventsCarryTheReqIdAndRequestsSentMeanwhileWait) {
  auto gate = std::make_shared<Gate>();
  auto seen = std::make_shared<Target>();
  tessiva::net::ConnectionHooks hooks;
  hooks.progress_scan = [gate, seen](const Json& msg, const Target& target, ProgressSender* progress) -> OpResult {
    *seen = target;
    EXPECT_EQ(msg.value("end_id", 0), 3);
    progress->send(Json{{"type", "scan_progress"}, {"op", "scan"}, {"data", {{"phase", "start"}}}});
    gate->wait(5s);  // the client sends two more requests meanwhile
    progress->send(42);
    progress->send(Json{{"req_id", "overwritten"}, {"type", "scan_progress"}});
    return Json{{"count", 0}};
  };
  tessiva::ServerConfig cfg;
  cfg.channel = "vcan9";
  OneConnectionServer server(cfg, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);

  ASSERT_TRUE(c->send_text(R"({"op":"SCAN","vendor":"RobStride","end_id":3,"req_id":"r1"})"));
  EXPECT_EQ(c->next_text(), R"({"data":{"phase":"start"},"op":"scan","req_id":"r1","type":"scan_progress"})");
  ASSERT_TRUE(c->send_text(R"({"op":"a","req_id":1})"));
  ASSERT_TRUE(c->send_text(R"({"op":"b","req_id":2})"));
  // Nothing is answered while the scan runs.
  EXPECT_EQ(c->next(200ms).kind, WsEvent::Kind::Timeout);
  gate->open();
  EXPECT_EQ(c->next_text(), "42");
  EXPECT_EQ(c->next_text(), R"({"req_id":"r1","type":"scan_progress"})");
  EXPECT_EQ(c->next_text(), R"({"data":{"count":0},"ok":true,"op":"scan","req_id":"r1"})");
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: a","ok":false,"op":"a","req_id":1})");
  EXPECT_EQ(c->next_text(), R"({"error":"unsupported op: b","ok":false,"op":"b","req_id":2})");
  EXPECT_EQ(seen->channel, "vcan9");

  ASSERT_TRUE(c->close());
  const auto end = server.result(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, std::nullopt);
}

TEST(ProgressScan, WhichScansTakeTheProgressPath) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  tessiva::net::ConnectionHooks hooks;
  hooks.progress_scan = [calls](const Json&, const Target&, ProgressSender* progress) -> OpResult {
    ++*calls;
    progress->send(Json{{"n", calls->load()}});
    return std::unexpected(std::string("no motor answered"));
  };
  OneConnectionServer server({}, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string request;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      // The session's vendor is damiao, so these are answered in place by the plain scan tools
      // (which fail here without a bus or with their own argument errors, never with the hook's).
      {R"({"op":"scan","vendor":"bogus"})", {R"({"error":"unsupported vendor: bogus","ok":false,"op":"scan"})"}},
      {R"({"op":"batch_scan","vendor":"robstride"})",
       {R"({"error":"batch_scan requires scans/requests/items or vendors","ok":false,"op":"batch_scan"})"}},
      // Without req_id the events carry none either.
      {R"({"op":"scan","vendor":"ROBSTRIDE"})",
       {R"({"n":1})", R"({"error":"no motor answered","ok":false,"op":"scan"})"}},
      {R"({"op":"scan","vendor":"robstride","req_id":null})",
       {R"({"n":2,"req_id":null})", R"({"error":"no motor answered","ok":false,"op":"scan","req_id":null})"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request);
    ASSERT_TRUE(c->send_text(cs.request));
    for (const auto& r : cs.replies) EXPECT_EQ(c->next_text(), r);
  }
  // A Damiao scan of the default channel: answered by the Damiao scan, whatever the bus says.
  for (const char* request : {R"({"op":"scan"})", R"({"op":"scan","vendor":7})"}) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(c->send_text(request));
    const Json reply = Json::parse(c->next_text());
    EXPECT_EQ(reply.value("op", ""), "scan");
    EXPECT_NE(reply.value("error", ""), "no motor answered");
  }
  EXPECT_EQ(calls->load(), 2);
}

TEST(ProgressScan, SessionVendorRobstrideScansWithProgress) {
  tessiva::net::ConnectionHooks hooks;
  hooks.progress_scan = [](const Json&, const Target& t, ProgressSender*) -> OpResult {
    return Json{{"vendor", std::string(tessiva::vendor_name(t.vendor))}};
  };
  tessiva::ServerConfig cfg;
  cfg.vendor = tessiva::Vendor::Robstride;
  OneConnectionServer server(cfg, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->send_text(R"({"op":"scan","req_id":5})"));
  EXPECT_EQ(c->next_text(), R"({"data":{"vendor":"robstride"},"ok":true,"op":"scan","req_id":5})");
  ASSERT_TRUE(c->send_text(R"({"op":"scan","vendor":"damiao","req_id":6})"));
  const Json plain = Json::parse(c->next_text());
  EXPECT_EQ(plain.value("req_id", 0), 6);
  EXPECT_EQ(plain.find("data"), plain.end());  // not the hook's answer: the Damiao scan's own
}

TEST(ProgressScan, AFailedScanTaskEndsTheConnection) {
  tessiva::net::ConnectionHooks hooks;
  hooks.progress_scan = [](const Json&, const Target&, ProgressSender*) -> OpResult {
    throw std::runtime_error("boom");
  };
  OneConnectionServer server({}, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->send_text(R"({"op":"scan","vendor":"robstride","req_id":1})"));
  const WsEvent e = c->next(5s);
  EXPECT_TRUE(e.kind == WsEvent::Kind::Error || e.kind == WsEvent::Kind::Closed) << tessiva_test::kind_name(e.kind);
  const auto end = server.result(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, std::optional<std::string>("scan task failed: boom"));
}

TEST(ProgressScan, AScanLongerThanTheIdleTimeIsNoSilence) {
  // The scan runs for two and a half idle times; the client sends nothing meanwhile and reads
  // nothing, so it answers no ping either.
  ::setenv("QUILLOMARIN_WS_IDLE_TIMEOUT_MS", "1000", 1);
  struct Unset {
    ~Unset() { ::unsetenv("QUILLOMARIN_WS_IDLE_TIMEOUT_MS"); }
  } unset;
  tessiva::net::ConnectionHooks hooks;
  hooks.progress_scan = [](const Json&, const Target&, ProgressSender*) -> OpResult {
    std::this_thread::sleep_for(2500ms);
    return Json{{"count", 0}};
  };
  OneConnectionServer server({}, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  const auto sent = Clock::now();
  ASSERT_TRUE(c->send_text(R"({"op":"scan","vendor":"robstride","req_id":1})"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(c->next_text(5s), R"({"data":{"count":0},"ok":true,"op":"scan","req_id":1})");
  EXPECT_GE(Clock::now() - sent, 2500ms);
  ASSERT_TRUE(c->send_text(R"({"op":"y","req_id":2})"));
  EXPECT_EQ(c->next_text(5s), R"({"error":"unsupported op: y","ok":false,"op":"y","req_id":2})");
  EXPECT_FALSE(server.result(0ms).has_value());  // still going
  c->drop_fin();
}

TEST(ProgressScan, AScanOutlivingItsConnectionDropsItsEvents) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  auto accepted = std::make_shared<std::atomic<int>>(0);
  tessiva::net::ConnectionHooks hooks;
  hooks.progress_scan = [gate, done, accepted](const Json&, const Target&, ProgressSender* p) -> OpResult {
    gate->wait(5s);
    for (int i = 0; i < 100; ++i) {
      *accepted += p->send(Json{{"i", i}});
      std::this_thread::sleep_for(2ms);
    }
    done->open();
    return Json::object();
  };
  OneConnectionServer server({}, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->send_text(R"({"op":"scan","vendor":"robstride"})"));
  std::this_thread::sleep_for(50ms);
  c->drop_rst();
  // The scan is still running; the connection cannot end until it writes something, so the
  // scan's first event makes the failed send visible.
  gate->open();
  ASSERT_TRUE(done->wait(5s));
  const auto end = server.result(5s);
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value());
  EXPECT_LT(accepted->load(), 100);
}

// A scan on its own thread whose client leaves while it waits for a motor: its wait ends at once
// (and with it the scan, which then gives its bus back), instead of running to its own time-out.
TEST(ProgressScan, AScanWhoseClientLeftStopsAtItsWait) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    auto waiting = std::make_shared<Gate>();
    auto done = std::make_shared<Gate>();
    auto waited = std::make_shared<std::atomic<long long>>(-1);
    tessiva::net::ConnectionHooks hooks;
    hooks.progress_scan = [waiting, done, waited](const Json&, const Target&, ProgressSender*) -> OpResult {
      waiting->open();
      const auto start = Clock::now();
      // A probe's wait as the drivers make it, for a motor that never answers.
      const auto got = motor_core::wait_for_cached(motor_core::deadline_after(30s), 2ms,
                                                   [] { return std::optional<int>(); });
      *waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_FALSE(got.has_value());
      EXPECT_TRUE(motor_core::op_stopped());
      done->open();
      return Json::object();
    };
    OneConnectionServer server({}, hooks);
    auto c = connect_ready(server.port());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->send_text(R"({"op":"scan","vendor":"robstride","timeout_ms":30000,"strict_timeout":true})"));
    ASSERT_TRUE(waiting->wait(5s));
    std::this_thread::sleep_for(50ms);
    if (reset) c->drop_rst();
    else c->drop_fin();
    ASSERT_TRUE(done->wait(10s)) << "the scan's wait went on after its client left";
    EXPECT_LT(waited->load(), 10'000);
    const auto end = server.result(10s);
    ASSERT_TRUE(end.has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Tick clock

class TickLog {
 public:
  void record() {
    std::lock_guard l(m_);
    times_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard l(m_);
    return times_;
  }

 private:
  std::mutex m_;
  std::vector<Clock::time_point> times_;
};

// Ticks on a grid of `period` without catch-up: after any tick i the next fires at the first
// grid point after it, so ticks i and j (i < j) lie more than j - i - 1 periods apart, however
// late each one came; a replayed backlog breaks this at once. One period of slack covers the
// time between the loop's reading of the clock and the hook's recording of the tick, during
// which a busy machine may have set the thread aside.
void expect_no_burst(const std::vector<Clock::time_point>& times, Clock::duration period) {
  for (std::size_t i = 0; i < times.size(); ++i)
    for (std::size_t j = i + 3; j < times.size(); ++j)
      ASSERT_GT(times[j] - times[i], static_cast<long>(j - i - 2) * period) << "ticks " << i << " and " << j;
}

TEST(Ticks, FirstTickAtOnceThenEveryPeriod) {
  auto log = std::make_shared<TickLog>();
  tessiva::net::ConnectionHooks hooks;
  hooks.on_tick = [log] { log->record(); };
  tessiva::ServerConfig cfg;
  cfg.dt_ms = 10;
  OneConnectionServer server(cfg, hooks);
  const auto t0 = Clock::now();
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  std::this_thread::sleep_for(300ms);
  const auto times = log->times();
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front() - t0, 1s);
  // The clock starts somewhere after t0 (the connection did not exist before), so tick n is due
  // no earlier than t0 + n periods. Measuring from t0 rather than from the first recorded tick
  // keeps this exact on a loaded machine, where the first tick itself may be recorded late.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - t0, i * 10ms) << i;
  // 300 ms at 10 ms: about 30 ticks. Never more than the clock allows since t0; a loaded machine
  // may deliver them late, and a tick that missed its deadline is skipped, not made up for.
  EXPECT_LE(static_cast<long>(times.size()), static_cast<long>((times.back() - t0) / 10ms) + 1);
  EXPECT_GE(times.size(), 5u);
  expect_no_burst(times, 10ms);
}

TEST(Ticks, MissedTicksAreSkippedAfterABlockingScan) {
  auto log = std::make_shared<TickLog>();
  auto scan_window = std::make_shared<std::pair<Clock::time_point, Clock::time_point>>();
  tessiva::net::ConnectionHooks hooks;
  hooks.on_tick = [log] { log->record(); };
  hooks.progress_scan = [scan_window](const Json&, const Target&, ProgressSender*) -> OpResult {
    scan_window->first = Clock::now();
    std::this_thread::sleep_for(300ms);
    scan_window->second = Clock::now();
    return Json::object();
  };
  tessiva::ServerConfig cfg;
  cfg.dt_ms = 10;
  OneConnectionServer server(cfg, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->send_text(R"({"op":"scan","vendor":"robstride"})"));
  EXPECT_EQ(c->next_text(), R"({"data":{},"ok":true,"op":"scan"})");
  const auto [scan_start, scan_end] = *scan_window;
  // Waits for the first tick after the scan; a loaded machine may take its time to run it.
  std::vector<Clock::time_point> times;
  const auto give_up = Clock::now() + 10s;
  const auto ticked_after = [&] {
    return std::any_of(times.begin(), times.end(), [&](auto t) { return t >= scan_end; });
  };
  do {
    std::this_thread::sleep_for(10ms);
    times = log->times();
  } while (!ticked_after() && Clock::now() < give_up);
  std::this_thread::sleep_for(150ms);
  times = log->times();
  int during = 0, after = 0;
  for (const auto t : times) {
    if (t > scan_start + 5ms && t < scan_end) ++during;
    if (t >= scan_end && t < scan_end + 100ms) ++after;
  }
  EXPECT_EQ(during, 0);
  ASSERT_TRUE(ticked_after());
  // About 30 ticks were missed. They are not replayed: the 100 ms after the scan hold at most
  // the ticks of their own ten periods, plus the one late tick, plus one for the clock's slack;
  // a replay would put 30 more there.
  EXPECT_LE(after, 12);
  expect_no_burst(times, 10ms);
}

TEST(Ticks, AMessageFloodDoesNotStarveTheTick) {
  auto log = std::make_shared<TickLog>();
  tessiva::net::ConnectionHooks hooks;
  hooks.on_tick = [log] { log->record(); };
  tessiva::ServerConfig cfg;
  cfg.dt_ms = 5;
  OneConnectionServer server(cfg, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  const std::size_t before = log->times().size();
  const auto start = Clock::now();
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(c->send_text(R"({"op":"x"})"));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(c->next_text(), R"({"error":"unsupported op: x","ok":false,"op":"x"})");
  const auto elapsed = Clock::now() - start;
  const std::size_t ticks = log->times().size() - before;
  // Ticks kept coming while the flood was served (one per 5 ms of it, give or take).
  EXPECT_GE(static_cast<long>(ticks), static_cast<long>(elapsed / 5ms) / 2);
}

TEST(Ticks, TicksSlowerThanTheirPeriodDoNotStarveMessages) {
  // Every tick takes longer than the period, so a tick is always due when the loop looks.
  tessiva::net::ConnectionHooks hooks;
  hooks.on_tick = [] { std::this_thread::sleep_for(15ms); };
  tessiva::ServerConfig cfg;
  cfg.dt_ms = 5;
  OneConnectionServer server(cfg, hooks);
  auto c = connect_ready(server.port());
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c->send_text(R"({"op":"x"})"));
    ASSERT_EQ(c->next_text(10s), R"({"error":"unsupported op: x","ok":false,"op":"x"})") << i;
  }
}

}  // namespace
}  // namespace tessiva_test
