// Black-box tests of the connection ops: the built tessiva program over WebSocket on the
// loopback interface. Without SocketCAN on this machine the real buses are reached only through
// the Damiao serial bridge, simulated on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support/eventually.hpp"
#include "tessiva_tests/expected_capabilities.hpp"
#include "test_support/pty_bridge.hpp"
#include "tessiva_tests/server_process.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace tessiva_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Server {
  ListeningServer s;
  explicit Server(std::vector<std::string> args) : s(start_listening_server({std::move(args), {}, {}})) {}

  std::unique_ptr<WsClient> client() {
    std::string err;
    auto c = WsClient::connect(s.port, {}, &err);
    if (!c) throw std::runtime_error("connect failed: " + err);
    const std::string hello = c->next_text();
    EXPECT_NE(hello.find(R"("event":"connected")"), std::string::npos) << hello;
    return c;
  }
};

// Sends the request with a fresh req_id and returns the raw text of its reply; pushes that arrive
// meanwhile are kept in `pushes`.
std::string call_text(WsClient& c, Json req, std::vector<Json>* pushes = nullptr,
                      std::chrono::milliseconds timeout = 10s) {
  static std::atomic<int> next{1};
  if (!req.contains("req_id")) req["req_id"] = next++;
  return reply_text(c, req, timeout, pushes);
}

Json call(WsClient& c, Json req, std::vector<Json>* pushes = nullptr) {
  const std::string t = call_text(c, std::move(req), pushes);
  return t.empty() ? Json() : Json::parse(t);
}

std::string error_of(WsClient& c, Json req) {
  const Json r = call(c, std::move(req));
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  return r.value("error", "");
}

// Waits for the next message whose "type" is `type`.
std::optional<Json> next_push(WsClient& c, std::string_view type, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const std::string text = c.next_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (text.empty()) return std::nullopt;
    Json j = Json::parse(text, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
  return std::nullopt;
}

// The simulated motor sees the bridge's frames on the bridge's own thread, a moment after the reply.
using test_support::eventually;

// A fresh state read waits 120 ms for the motor; on a loaded machine the pseudo-terminal can take
// longer than that now and then, which is not what these tests are about.
Json answered_state(WsClient& c, const char* op) {
  Json st;
  for (int i = 0; i < 5; ++i) {
    const Json r = call(c, {{"op", op}});
    if (r.value("ok", false) != true) return r;
    st = r["data"]["state"];
    if (st.value("has_value", false)) break;
  }
  return st;
}

const std::string kNoCan0 =
    "open bus failed: if_nametoindex failed for can0: No such device (os error 19) (hint: interface not found; "
    "verify channel name like can0 and adapter connection)";

// ---------------------------------------------------------------------------------------------
// Ops that need no bus

TEST(NoBusOps, CapabilitiesByteForByte) {
  Server srv({});
  auto c = srv.client();
  EXPECT_EQ(call_text(*c, {{"op", "capabilities"}, {"req_id", "caps"}}),
            R"({"data":)" + kDefaultCapabilities + R"(,"ok":true,"op":"capabilities","req_id":"caps"})");
  // A failed bus open changes nothing in the document.
  EXPECT_EQ(error_of(*c, {{"op", "enable"}}), kNoCan0);
  const Json after = call(*c, {{"op", "capabilities"}});
  EXPECT_EQ(after["data"].dump(), Json::parse(kDefaultCapabilities).dump());
  ASSERT_EQ(call(*c, {{"op", "set_target"}, {"vendor", "myactuator"}})["ok"], true);
  const Json doc = call(*c, {{"op", "capabilities"}})["data"];
  EXPECT_EQ(doc["default_vendor"], "myactuator");
  EXPECT_EQ(
      doc["default_target"].dump(),
      R"({"channel":"can0","feedback_id":577,"model":"auto","motor_id":1,"transport":"auto","vendor":"myactuator"})");
}

TEST(NoBusOps, SetTargetReadsLeniently) {
  Server srv({"--model", "4340P"});
  auto c = srv.client();
  // A feedback ID that is no integer once fell back to the current one; it chooses which motor is
  // listened to, so it is refused now and the target stays as it was.
  EXPECT_EQ(error_of(*c, Json::parse(R"({"op":"set_target","vendor":"RobStride","transport":5,"channel":"vcan9",)"
                                     R"("serial_port":null,"serial_baud":-3,"motor_id":"0x7f","feedback_id":1.5})")),
            "invalid feedback_id: expected an integer");
  EXPECT_EQ(call(*c, {{"op", "capabilities"}})["data"]["default_target"]["channel"], "can0");
  const Json r = call(*c, Json::parse(R"({"op":"set_target","vendor":"RobStride","transport":5,"channel":"vcan9",)"
                                      R"("serial_port":null,"serial_baud":-3,"motor_id":"0x7f","feedback_id":null})"));
  EXPECT_EQ(r["data"].dump(),
            R"({"channel":"vcan9","feedback_id":253,"model":"rs-00","motor_id":127,"serial_baud":921600,)"
            R"("serial_port":"/dev/ttyACM0","transport":"auto","vendor":"robstride"})");
  EXPECT_EQ(error_of(*c, Json::parse(R"({"op":"set_target","vendor":"ROBOT"})")), "unsupported vendor: ROBOT");
  EXPECT_EQ(error_of(*c, Json::parse(R"({"op":"set_target","transport":"can"})")), "unsupported transport: can");
  // Rejected requests left the target as it was.
  EXPECT_EQ(call(*c, {{"op", "capabilities"}})["data"]["default_target"]["channel"], "vcan9");
}

TEST(NoBusOps, StreamSettingsAndTheirErrors) {
  Server srv({"--dt-ms", "20"});
  auto c = srv.client();
  EXPECT_EQ(call_text(*c, {{"op", "state_stream"}, {"enabled", "yes"}, {"req_id", nullptr}}),
            R"({"data":{"enabled":false},"ok":true,"op":"state_stream","req_id":null})");
  struct Case {
    const char* req;
    const char* data;   // success
    const char* error;  // or this failure
  };
  const Case cases[] = {
      {R"({"op":"param_stream"})",
       R"({"enabled":false,"interval_ms":1000,"params":[10,21,22,23,60,61,62,80,81],"timeout_ms":80,"vendor":"damiao"})",
       nullptr},
      {R"({"op":"robstride_param_stream","interval_ms":30,"timeout_ms":5,"profile":"full"})", nullptr, nullptr},
      {R"({"op":"param_stream","params":"0x7005, 0x7019,,0x7005","interval_ms":100000})",
       R"({"enabled":false,"interval_ms":10000,"params":[28677,28697],"timeout_ms":20,"vendor":"damiao"})", nullptr},
      {R"({"op":"param_stream","params":"x"})", nullptr, "invalid integer x: invalid digit found in string"},
      {R"({"op":"param_stream","params":[-1]})", nullptr, "invalid param id: -1"},
      {R"({"op":"param_stream","params":[]})", nullptr, "params must not be empty"},
      {R"({"op":"param_stream","params":{"a":1}})", nullptr, "params must be an array or comma-separated string"},
      // Switching on needs the bus, which cannot open here.
      {R"({"op":"damiao_param_stream","enabled":true})", nullptr, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.req);
    const Json r = call(*c, Json::parse(k.req));
    if (k.data) {
      EXPECT_EQ(r["data"].dump(), k.data);
    } else if (k.error) {
      EXPECT_EQ(r["error"], k.error);
    } else if (std::string_view(k.req).find("enabled") != std::string_view::npos) {
      EXPECT_EQ(r["error"], kNoCan0);
    } else {
      EXPECT_EQ(r["data"]["interval_ms"], 40);
      EXPECT_EQ(r["data"]["timeout_ms"], 20);
      EXPECT_EQ(r["data"]["params"].size(), 57u);
      EXPECT_EQ(r["data"]["vendor"], "robstride");
    }
  }
}

TEST(NoBusOps, PingStopShutdownCloseWithoutBus) {
  Server srv({"--channel", "nonexistent0"});
  auto c = srv.client();
  EXPECT_EQ(call(*c, {{"op", "ping"}})["data"].dump(), R"({"pong":true,"vendor":"damiao"})");
  EXPECT_EQ(call(*c, {{"op", "stop"}})["data"].dump(), R"({"stopped":true})");
  EXPECT_EQ(call(*c, {{"op", "shutdown"}})["data"].dump(), R"({"shutdown":true})");
  EXPECT_EQ(call(*c, {{"op", "close_bus"}})["data"].dump(), R"({"closed":true})");
}

// ---------------------------------------------------------------------------------------------
// Bus-opening errors on a kernel without SocketCAN

TEST(BusOpenErrors, TextsPerVendorAndTransport) {
  Server srv({});
  auto c = srv.client();
  struct Case {
    const char* target;
    const char* op;
    std::string error;
  };
  const std::string no_can0_fd = kNoCan0;  // the same hint for the FD socket
  const Case cases[] = {
      {R"({"vendor":"damiao"})", "enable", kNoCan0},
      {R"({"vendor":"damiao","transport":"socketcanfd"})", "state_once", kNoCan0},
      {R"({"vendor":"robstride"})", "ping", kNoCan0},
      {R"({"vendor":"myactuator"})", "status", kNoCan0},
      {R"({"vendor":"hexfellow"})", "disable", no_can0_fd},
      {R"({"vendor":"hightorque"})", "poll_feedback_once", kNoCan0},
      {R"({"vendor":"hexfellow","transport":"socketcan"})", "enable",
       "hexfellow requires transport socketcanfd (or auto)"},
      {R"({"vendor":"hexfellow","transport":"dm-serial"})", "enable",
       "hexfellow requires transport socketcanfd (or auto)"},
      {R"({"vendor":"hightorque","transport":"socketcanfd"})", "state_once",
       "hightorque currently uses standard CAN transport only"},
      {R"({"vendor":"hightorque","transport":"dm-serial"})", "state_once", "dm-serial transport is damiao-only"},
      {R"({"vendor":"myactuator","transport":"dm-serial"})", "enable",
       "open bus failed: dm-serial transport is damiao-only"},
      {R"({"vendor":"robstride","transport":"dm-serial"})", "enable",
       "open bus failed: dm-serial transport is damiao-only"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.target) + " " + k.op);
    Json t = Json::parse(k.target);
    t["op"] = "set_target";
    if (!t.contains("transport")) t["transport"] = "auto";
    ASSERT_EQ(call(*c, t)["ok"], true);
    EXPECT_EQ(error_of(*c, {{"op", k.op}}), k.error);
  }
}

// ---------------------------------------------------------------------------------------------
// Damiao end to end through the serial bridge

struct DamiaoBridge {
  std::unique_ptr<test_support::PtyBridge> bridge = test_support::PtyBridge::open();
  std::shared_ptr<test_support::SimDamiaoMotor> motor = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  DamiaoBridge() { bridge->attach(motor); }

  std::vector<std::string> args(const char* dt_ms) const {
    return {"--transport", "dm-serial", "--serial-port", bridge->path(), "--model", "4310", "--dt-ms", dt_ms};
  }
};

bool saw_frame(const test_support::PtyBridge& b, const std::string& described) {
  for (const auto& f : b.received_frames())
    if (test_support::describe(f) == described) return true;
  return false;
}

TEST(DamiaoBridgeEndToEnd, EnableStatusStateOnce) {
  DamiaoBridge d;
  Server srv(d.args("20"));
  auto c = srv.client();
  EXPECT_EQ(call(*c, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  ASSERT_TRUE(d.bridge->wait_frames(1, 2s));
  EXPECT_TRUE(saw_frame(*d.bridge, "001#FF FF FF FF FF FF FF FC"));
  EXPECT_TRUE(eventually([&] { return d.motor->status() == 1; }));

  for (const char* op : {"status", "state_once"}) {
    SCOPED_TRACE(op);
    const Json st = answered_state(*c, op);
    EXPECT_EQ(st["vendor"], "damiao");
    EXPECT_EQ(st["has_value"], true);
    EXPECT_EQ(st["status_name"], "ENABLED");
    EXPECT_EQ(st["arbitration_id"], 0x11);
    EXPECT_EQ(st["motor_id"], 1);
    EXPECT_EQ(st["model"], "4310");
    EXPECT_EQ(st.size(), 14u);
  }
  EXPECT_TRUE(saw_frame(*d.bridge, "7FF#01 00 CC 00 00 00 00 00"));  // the fresh-state request

  // Silent from here on: the motor still obeys "disable" but sends no state frame for it, which on
  // a loaded machine could otherwise still be on its way when the state request goes out.
  d.motor->set_silent(true);
  EXPECT_EQ(call(*c, {{"op", "disable"}})["data"].dump(), R"({"disabled":true})");
  EXPECT_TRUE(eventually([&] { return d.motor->status() == 0; }));
  EXPECT_EQ(call(*c, {{"op", "state_once"}})["data"].dump(), R"({"state":{"has_value":false,"vendor":"damiao"}})");
}

TEST(DamiaoBridgeEndToEnd, StateStreamPushesOnTheFifthTick) {
  DamiaoBridge d;
  Server srv(d.args("40"));
  auto c = srv.client();
  ASSERT_EQ(call(*c, {{"op", "enable"}})["ok"], true);
  const auto switched = Clock::now();
  ASSERT_EQ(call(*c, {{"op", "state_stream"}, {"enabled", true}})["data"].dump(), R"({"enabled":true})");
  auto first = next_push(*c, "state", 3s);
  const auto waited = Clock::now() - switched;
  ASSERT_TRUE(first);
  // The first counted tick may come at once; the fifth comes four periods later at the earliest.
  EXPECT_GE(waited, 155ms);
  EXPECT_EQ((*first)["data"]["status_name"], "ENABLED");
  auto second = next_push(*c, "state", 3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(call(*c, {{"op", "state_stream"}})["data"].dump(), R"({"enabled":false})");
}

TEST(DamiaoBridgeEndToEnd, ParameterStreamPush) {
  DamiaoBridge d;
  d.motor->set_register_u32(10, 2);
  d.motor->set_register_f32(0x50, 0.5f);
  Server srv(d.args("20"));
  auto c = srv.client();
  const Json r = call(*c, Json::parse(R"({"op":"damiao_param_stream","enabled":true,"params":"0x0A,0x150",)"
                                      R"("interval_ms":60,"timeout_ms":500})"));
  ASSERT_EQ(r["data"].dump(),
            R"({"enabled":true,"interval_ms":60,"params":[10,336],"timeout_ms":500,"vendor":"damiao"})");
  auto push = next_push(*c, "damiao_params", 3s);
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["data"].dump(),
            R"({"feedback_id":17,"model":"4310","motor_id":1,"params":[{"name":"CTRL_MODE","ok":true,"rid":10,)"
            R"("type":"u32","value":2},{"name":"p_m","ok":true,"rid":80,"type":"f32","value":0.5}],)"
            R"("values":{"CTRL_MODE":2,"p_m":0.5},"vendor":"damiao"})");
  // Switched off, nothing more comes.
  ASSERT_EQ(call(*c, {{"op", "param_stream"}})["data"]["enabled"], false);
  EXPECT_FALSE(next_push(*c, "damiao_params", 300ms));
}

TEST(DamiaoBridgeEndToEnd, CloseBusReleasesThePort) {
  DamiaoBridge d;
  Server srv(d.args("20"));
  auto a = srv.client();
  auto b = srv.client();
  ASSERT_EQ(call(*a, {{"op", "enable"}})["ok"], true);
  // The port is held exclusively by the first session.
  const std::string busy = error_of(*b, {{"op", "enable"}});
  EXPECT_TRUE(busy.starts_with("open bus failed: ")) << busy;
  EXPECT_EQ(call(*a, {{"op", "close_bus"}})["data"].dump(), R"({"closed":true})");
  EXPECT_EQ(call(*b, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  // The first session opens again on its next op, now the other one holds it.
  EXPECT_TRUE(error_of(*a, {{"op", "state_once"}}).starts_with("open bus failed: "));
}

TEST(DamiaoBridgeEndToEnd, StateManyOnTheSessionBus) {
  DamiaoBridge d;
  auto two = std::make_shared<test_support::SimDamiaoMotor>(2, 0x12, "4310");
  d.bridge->attach(two);
  Server srv({"--transport", "dm-serial", "--serial-port", d.bridge->path()});  // model auto: no motor bound
  auto c = srv.client();
  const Json r = call(
      *c, Json::parse(R"({"op":"damiao_state_many","motors":[{"esc_id":"0x02"},{"motor_id":1}],"timeout_ms":500})"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["states"][0]["feedback_id"], 0x12);
  EXPECT_EQ(r["data"]["states"][0]["has_value"], true);
  EXPECT_EQ(r["data"]["states"][1]["feedback_id"], 0x11);
  EXPECT_EQ(r["data"]["states"][1]["has_value"], true);
  const std::string dup = error_of(*c, Json::parse(R"({"op":"damiao_state_many","motors":[{"esc_id":"0x02"}]})"));
  EXPECT_TRUE(dup.starts_with("add motor 0x2 failed: ")) << dup;
  EXPECT_EQ(error_of(*c, {{"op", "state_once"}}), "motor not connected");
}

TEST(DamiaoBridgeEndToEnd, UnknownModelKeepsTheControllerUntilClosed) {
  DamiaoBridge d;
  Server srv({"--transport", "dm-serial", "--serial-port", d.bridge->path(), "--model", "9999"});
  auto c = srv.client();
  const std::string first = error_of(*c, {{"op", "enable"}});
  EXPECT_TRUE(first.starts_with("add motor failed: ")) << first;
  EXPECT_NE(first.find("9999"), std::string::npos) << first;
  // The controller stays open without a motor: nothing is retried until the bus is closed.
  EXPECT_EQ(error_of(*c, {{"op", "state_once"}}), "motor not connected");
  EXPECT_EQ(call(*c, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
  EXPECT_EQ(call(*c, {{"op", "close_bus"}})["data"].dump(), R"({"closed":true})");
  EXPECT_EQ(error_of(*c, {{"op", "state_once"}}), first);
  // A catalogue model binds the motor on the next open.
  ASSERT_EQ(call(*c, {{"op", "set_target"}, {"model", "4310"}})["ok"], true);
  EXPECT_EQ(answered_state(*c, "state_once")["has_value"], true);
}

TEST(DamiaoBridgeEndToEnd, ShutdownLeavesTheControllerInPlace) {
  DamiaoBridge d;
  Server srv(d.args("20"));
  auto c = srv.client();
  auto other = srv.client();
  ASSERT_EQ(call(*c, {{"op", "enable"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return d.motor->status() == 1; }));
  EXPECT_EQ(call(*c, {{"op", "shutdown"}})["data"].dump(), R"({"shutdown":true})");
  EXPECT_TRUE(eventually([&] { return d.motor->status() == 0; }));  // disabled on the way down
  // The port is still this session's: the serial bridge only flushes on shutdown, and the next
  // op runs on the same controller instead of opening a new one.
  EXPECT_TRUE(error_of(*other, {{"op", "enable"}}).starts_with("open bus failed: "));
  // Its polling thread is gone, so the answer to the state request is never taken off the port.
  EXPECT_EQ(call(*c, {{"op", "state_once"}})["data"].dump(), R"({"state":{"has_value":false,"vendor":"damiao"}})");
  EXPECT_EQ(call(*c, {{"op", "close_bus"}})["ok"], true);
  EXPECT_EQ(call(*other, {{"op", "enable"}})["data"].dump(), R"({"enabled":true})");
}

// ---------------------------------------------------------------------------------------------
// Connections do not wait for each other

TEST(Isolation, ALongBusWaitHoldsOnlyItsOwnConnection) {
  DamiaoBridge slow;   // connection A: a read of a motor that never answers
  DamiaoBridge quick;  // connection B: its own bus, a state stream and pings
  Server srv({"--transport", "dm-serial", "--serial-port", slow.bridge->path(), "--model", "4310", "--dt-ms", "20"});
  auto a = srv.client();
  auto b = srv.client();
  ASSERT_EQ(call(*b, {{"op", "set_target"}, {"serial_port", quick.bridge->path()}})["ok"], true);
  ASSERT_EQ(call(*b, {{"op", "state_stream"}, {"enabled", true}})["ok"], true);
  ASSERT_EQ(call(*b, {{"op", "enable"}})["ok"], true);
  ASSERT_EQ(call(*a, {{"op", "enable"}})["ok"], true);

  std::atomic<Clock::rep> a_answered{0};
  std::thread held([&] {
    const auto t0 = Clock::now();
    const Json r = call(*a, Json::parse(R"({"op":"damiao_state_many","motors":[{"motor_id":9}],"timeout_ms":1200})"));
    a_answered = Clock::now().time_since_epoch().count();
    EXPECT_EQ(r["data"]["states"][0]["has_value"], false);
    EXPECT_GE(Clock::now() - t0, 1190ms);
  });
  std::this_thread::sleep_for(100ms);  // A is now inside its wait
  // B pings for as long as A waits. Were B's replies queued behind A's wait, none would come back
  // before A's own answer; how fast each one comes back depends on the machine.
  std::vector<Json> pushes;
  std::vector<Clock::time_point> pongs;
  while (a_answered.load() == 0) {
    const Json r = call(*b, {{"op", "ping"}}, &pushes);
    EXPECT_EQ(r["ok"], true);
    pongs.push_back(Clock::now());
    std::this_thread::sleep_for(50ms);
  }
  held.join();
  int states = 0;
  for (const auto& p : pushes) states += p.value("type", "") == "state";
  const Clock::time_point a_end{Clock::duration{a_answered.load()}};
  const auto early = std::count_if(pongs.begin(), pongs.end(), [&](auto t) { return t + 100ms < a_end; });
  EXPECT_GE(early, 2) << "of " << pongs.size() << " pongs";
  // One push per 100 ms of B's ticks; A's wait must not have stopped them.
  EXPECT_GE(states, 4);
}

}  // namespace
}  // namespace tessiva_test
