// The real tessiva program on the simulated Damiao serial bridge with no motor behind it: an op
// whose waits add up to minutes ends with its one total wait, and an op or a scan whose client
// leaves stops at once and gives the serial port back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/eventually.hpp"
#include "test_support/pty_bridge.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/terminal_state.hpp"
#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace op_limits_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessiva_test::ProcessOptions;
using tessiva_test::WsClient;

// A bridge nobody answers on, and the test's own view of its port (to see it held exclusively).
struct SilentBridge {
  std::unique_ptr<test_support::PtyBridge> bridge = test_support::PtyBridge::open();
  int port = ::open(bridge->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ~SilentBridge() {
    if (port >= 0) ::close(port);
  }

  // A server whose target is motor 1 (feedback 0x11, model 4310) on this bridge.
  tessiva_test::ListeningServer start_server(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ProcessOptions o;
    o.args = {"--vendor",    "damiao", "--transport", "dm-serial", "--serial-port", bridge->path(),
              "--model",     "4310",   "--motor-id",  "1",         "--feedback-id", "0x11"};
    o.env = std::move(env);
    return tessiva_test::start_listening_server(std::move(o));
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& f : bridge->received_frames()) out.push_back(test_support::describe(f));
    return out;
  }
};

std::unique_ptr<WsClient> connect(std::uint16_t port) {
  std::string err;
  auto c = WsClient::connect(port, {}, &err);
  if (!c) throw std::runtime_error("connect failed: " + err);
  const std::string hello = c->next_text();
  EXPECT_NE(hello.find(R"("event":"connected")"), std::string::npos) << hello;
  return c;
}

// A Damiao motion op checks the motor's mode first: one read of register 10, a write, and up to
// three read-backs, each allowed "ensure_timeout_ms". With a silent motor and 60000 that was four
// minutes on the bus; the op as a whole now gives up with the server's total wait (shortened here
// for the test to 1.5 s).
TEST(OpLimits, ASilentMotorsModeCheckEndsWithTheOpsTotalWait) {
  SilentBridge b;
  ASSERT_GE(b.port, 0);
  auto server = b.start_server({{"QUILLOMARIN_OP_WAIT_MS", "1500"}});
  auto client = connect(server.port);
  const Json request{{"op", "mit"}, {"pos", 0.5}, {"kp", 4}, {"ensure_timeout_ms", 60000}, {"req_id", 1}};
  const auto start = Clock::now();
  const std::string reply = tessiva_test::reply_text(*client, request, 45s);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(reply, R"({"error":"register 10 not received within 60s","ok":false,"op":"mit","req_id":1})");
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 20s);
  // The op was over with its first read: no mode write, no read-back and no command followed.
  std::this_thread::sleep_for(100ms);  // the bridge decodes what was written last
  EXPECT_EQ(b.frames(), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00"}));
  // The connection goes on as before.
  const std::string ping = tessiva_test::reply_text(*client, Json{{"op", "ping"}, {"req_id", 2}}, 10s);
  EXPECT_NE(ping.find(R"("ok":true)"), std::string::npos) << ping;
}

// Ops that hold the bridge port for many seconds against a silent bridge, and what their client
// does to leave while they wait. In each case the port must be given back within a few seconds,
// so that another client gets it, where before it stayed held until the op's last wait ended.
struct LeaveCase {
  const char* name;
  Json request;
  bool reset;  // leave with a reset instead of an orderly end of stream
};

TEST(OpLimits, AnOpOrScanWhoseClientLeftStopsAndGivesThePortBack) {
  const LeaveCase cases[] = {
      // 16 IDs, three register reads each, 20 s a read: about 16 minutes, 60.7 s observed for a
      // shorter range.
      {"damiao scan, end of stream",
       {{"op", "scan"}, {"vendor", "damiao"}, {"start_id", 1}, {"end_id", 16}, {"timeout_ms", 20000}}, false},
      {"damiao scan, reset",
       {{"op", "scan"}, {"vendor", "damiao"}, {"start_id", 1}, {"end_id", 16}, {"timeout_ms", 20000}}, true},
      // A mode check of up to four 60 s waits, cut to the op's 60 s in all: still far too long for
      // a client that is gone.
      {"motion op's mode check, end of stream", {{"op", "vel"}, {"vel", 1.0}, {"ensure_timeout_ms", 60000}}, false},
      {"register read, reset", {{"op", "get_register_u32"}, {"rid", 10}, {"timeout_ms", 60000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentBridge b;
    ASSERT_GE(b.port, 0);
    auto server = b.start_server();
    auto client = connect(server.port);
    ASSERT_TRUE(client->send_text(c.request.dump()));
    // The op has the port and waits for the silent motor.
    ASSERT_TRUE(b.bridge->wait_frames(1, 10s));
    ASSERT_TRUE(test_support::eventually([&] { return test_support::terminal_exclusive(b.port) == 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test_support::terminal_exclusive(b.port), 1);

    const auto left = Clock::now();
    if (c.reset) client->drop_rst();
    else client->drop_fin();
    EXPECT_TRUE(test_support::eventually([&] { return test_support::terminal_exclusive(b.port) == 0; }, 10s))
        << "port still held";
    EXPECT_LT(Clock::now() - left, 10s);

    // Another client gets the port at once.
    auto next = connect(server.port);
    const std::string enabled = tessiva_test::reply_text(*next, Json{{"op", "enable"}, {"req_id", 7}}, 10s);
    EXPECT_EQ(enabled, R"({"data":{"enabled":true},"ok":true,"op":"enable","req_id":7})");
  }
}

}  // namespace
}  // namespace op_limits_test
