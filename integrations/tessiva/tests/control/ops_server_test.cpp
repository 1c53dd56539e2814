// The three families through the real tessiva program over WebSocket: the bus-opening failures of
// this machine (no SocketCAN here) and Damiao end to end through the serial bridge on a
// pseudo-terminal, with the exact frames the simulated motor received.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/pty_bridge.hpp"
#include "tessiva_tests/server_process.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "tessiva_tests/damiao_bridge.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace ops_server_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Server = tessiva_test::ServerWithClient;

// --- opening fails on this machine: every family answers with the session's text ---

TEST(OpenFailures, EveryFamilyReportsTheSessionsOpenError) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--vendor", "robstride", "--channel", "can0"},
       "open bus failed: if_nametoindex failed for can0: No such device (os error 19) (hint: interface not found; "
       "verify channel name like can0 and adapter connection)"},
      {{"--vendor", "damiao", "--channel", "can7", "--transport", "socketcanfd"},
       "open bus failed: if_nametoindex failed for can7: No such device (os error 19) (hint: interface not found; "
       "verify channel name like can7 and adapter connection)"},
      {{"--vendor", "hexfellow", "--transport", "socketcan"}, "hexfellow requires transport socketcanfd (or auto)"},
      {{"--vendor", "hightorque", "--transport", "socketcanfd"}, "hightorque currently uses standard CAN transport only"},
      {{"--vendor", "hightorque", "--transport", "dm-serial"}, "dm-serial transport is damiao-only"},
      {{"--vendor", "myactuator", "--transport", "dm-serial"}, "open bus failed: dm-serial transport is damiao-only"},
  };
  for (const auto& c : cases) {
    Server s(c.args);
    for (const char* op : {"mit", "Pos-Vel", "force_pos", "read", "mode-query", "current", "clear_error",
                           "robstride_ping", "get_register_f32", "robstride_write_param"}) {
      EXPECT_EQ(s.error_of({{"op", op}, {"value", 1}}), c.text) << op;
    }
  }
}

// --- Damiao end to end through the serial bridge ---

using tessiva_test::DamiaoBridge;

TEST(DamiaoSerial, MotionOpsReachTheMotorWithTheirMode) {
  DamiaoBridge rig;
  Json r = rig.server->call({{"op", "MIT"}, {"pos", 1.0}, {"kp", 50}, {"kd", 0.5}, {"tau", -1}});
  EXPECT_EQ(r["data"], (Json{{"op", "mit"}, {"continuous", false}})) << r.dump();
  // pos 1 of ±12.5 -> 0x8A3C, kp 50 -> 409, kd 0.5 -> 409, tau -1 of ±10 -> 1842.
  EXPECT_EQ(rig.frames_since(0, 2), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "001#8A 3C 7F F1 99 19 97 32"}));

  std::size_t n = rig.count();
  r = rig.server->call({{"op", "vel"}, {"vel", -3}});
  EXPECT_EQ(r["data"], (Json{{"op", "vel"}, {"continuous", false}})) << r.dump();
  EXPECT_EQ(rig.frames_since(n, 4), (std::vector<std::string>{"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 03 00 00 00",
                                                           "7FF#01 00 33 0A 00 00 00 00", "201#00 00 40 C0 00 00 00 00"}));
  EXPECT_EQ(rig.sim->register_u32(10), 3u);

  n = rig.count();
  r = rig.server->call({{"op", "pos_vel"}, {"pos", 2}, {"vlim", 0.5}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  // The mode switch, then the command.
  EXPECT_EQ(rig.frames_since(n, 4).back(), "101#00 00 00 40 00 00 00 3F");
}

TEST(DamiaoSerial, RegisterAndMaintenanceOps) {
  DamiaoBridge rig;
  struct Case {
    Json request;
    Json data;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {{{"op", "get_register_f32"}, {"rid", "0x15"}}, {{"rid", 21}, {"value", 12.5}}, {"7FF#01 00 33 15 00 00 00 00"}},
      {{{"op", "get_register_u32"}, {"rid", 263}}, {{"rid", 7}, {"value", 17}}, {"7FF#01 00 33 07 00 00 00 00"}},
      {{{"op", "write_register_f32"}, {"rid", 6}, {"value", 12.25}},
       {{"rid", 6}, {"value", 12.25}},
       {"7FF#01 00 55 06 00 00 44 41"}},
      {{{"op", "set_can_timeout_ms"}, {"timeout_ms", 50}},
       {{"timeout_ms", 50}, {"reg9_value", 1000}},
       {"7FF#01 00 55 09 E8 03 00 00"}},
      {{{"op", "ensure_mode"}, {"mode", "pos_vel"}},
       {{"ensured", true}},
       {"7FF#01 00 33 0A 00 00 00 00", "7FF#01 00 55 0A 02 00 00 00", "7FF#01 00 33 0A 00 00 00 00"}},
      {{{"op", "store_parameters"}}, {{"stored", true}}, {"7FF#01 00 AA 01 00 00 00 00"}},
      {{{"op", "clear_error"}}, {{"cleared", true}}, {"001#FF FF FF FF FF FF FF FB"}},
      {{{"op", "request_feedback"}}, {{"requested", true}}, {"7FF#01 00 CC 00 00 00 00 00"}},
  };
  for (const auto& c : cases) {
    const std::size_t n = rig.count();
    Json r = rig.server->call(c.request);
    EXPECT_EQ(r["data"], c.data) << r.dump();
    EXPECT_EQ(rig.frames_since(n, c.frames.size()), c.frames) << c.request.dump();
  }
  EXPECT_EQ(rig.sim->register_u32(9), 1000u);
  EXPECT_FLOAT_EQ(rig.sim->register_f32(6), 12.25f);
}

TEST(DamiaoSerial, RefusalsOnABoundDamiaoMotor) {
  DamiaoBridge rig;
  struct Case {
    Json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"op", "robstride_ping"}}, "robstride_ping requires vendor=robstride"},
      {{{"op", "set_active_report"}}, "set_active_report is not supported for damiao"},
      {{{"op", "pos"}}, "pos is supported for myactuator only"},
      {{{"op", "read"}}, "read op is reserved for hightorque"},
      {{{"op", "robstride_read_param"}}, "robstride_read_param requires vendor=robstride"},
      {{{"op", "ensure_mode"}, {"mode", "fast"}}, "unsupported mode string: fast"},
      {{{"op", "write_register_u32"}, {"rid", 14}, {"value", 1}}, "register 14 is read-only"},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.server->error_of(c.request), c.error) << c.request.dump();
  // Opening the bridge sends nothing; none of the refusals did either.
  EXPECT_TRUE(rig.frames().empty());
}

// Stopping the server, by Ctrl-C or by a service manager's SIGTERM, sends nothing: the continuous
// command is no longer re-sent and no motor is disabled, so each keeps acting on its last command
// (until its own CAN time-out, where it has one) and a loaded joint does not go limp.
TEST(DamiaoSerial, StoppingTheServerSendsNothing) {
  // pos 1 of ±12.5 -> 0x8A3C, vel 0 -> 0x7FF, kp 5 -> 0x028, kd 0.5 -> 0x199, tau 0 -> 0x7FF.
  const std::string hold = "001#8A 3C 7F F0 28 19 97 FF";
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    DamiaoBridge rig({"--dt-ms", "20"});
    ASSERT_EQ(rig.server->call({{"op", "enable"}})["ok"], true);
    ASSERT_EQ(rig.server->call({{"op", "mit"}, {"continuous", true}, {"pos", 1.0}, {"kp", 5}, {"kd", 0.5}})["ok"], true);
    // The hold is on the wire and re-sent by the ticks before the server is stopped.
    const auto holds = [&] {
      const auto f = rig.frames();
      return std::count(f.begin(), f.end(), hold);
    };
    for (const auto end = Clock::now() + 10s; holds() < 3 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    ASSERT_GE(holds(), 3);

    tessiva_test::ServerProcess& process = *rig.server->server.process;
    ASSERT_EQ(::kill(process.pid(), sig), 0);
    EXPECT_EQ(process.wait_exit(10s), 128 + sig);
    rig.bridge->wait_quiet(300ms);
    const auto frames = rig.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "001#FF FF FF FF FF FF FF FC");  // enable
    // From the first hold on, nothing but the hold: no stop, no disable on the way out.
    const auto first_hold = std::find(frames.begin(), frames.end(), hold);
    for (auto f = first_hold; f != frames.end(); ++f) EXPECT_EQ(*f, hold) << "frame " << (f - frames.begin());
    // And nothing later: ten ticks' time without a frame.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.count(), frames.size());
  }
}

TEST(DamiaoSerial, AutoModelOpensWithoutAMotor) {
  auto bridge = test_support::PtyBridge::open();
  Server s({"--vendor", "damiao", "--transport", "dm-serial", "--serial-port", bridge->path(), "--model", "auto"});
  for (const char* op : {"mit", "get_register_u32", "request_feedback", "pos", "read"})
    EXPECT_EQ(s.error_of({{"op", op}}), "motor not connected") << op;
  EXPECT_TRUE(bridge->received_frames().empty());
}

}  // namespace
}  // namespace ops_server_test
