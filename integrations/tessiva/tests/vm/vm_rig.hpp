// Shared rig of the end-to-end tests that run inside can-vm: the shipped tessiva binary, simulated
// motors attached to vcan0 (classic) and vcan1 (CAN FD) through the real SocketCAN transport, and
// a WebSocket client, all in the guest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/node_host.hpp"
#include "tessiva_tests/server_process.hpp"
#include "motor_core/socketcan.hpp"
#include "tessiva_tests/ws_call.hpp"

namespace tessiva_vm {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline motor_core::CanBusPtr open_or_die(motor_core::Result<motor_core::CanBusPtr> r) {
  if (!r) throw std::runtime_error("cannot open test bus: " + r.error().text());
  return *r;
}

struct VmRig {
  // The simulated motors' side of each interface; tessiva opens its own sockets.
  test_support::NodeHost can0{open_or_die(motor_core::open_can_bus("vcan0"))};
  test_support::NodeHost canfd{open_or_die(motor_core::open_socketcanfd("vcan1"))};
  tessiva_test::ListeningServer server;

  // Starts tessiva with the given command-line options (plus a free loopback port).
  explicit VmRig(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    tessiva_test::set_server_binary(TESSIVA_VM_BIN);
    tessiva_test::ProcessOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    server = tessiva_test::start_listening_server(std::move(o));
  }

  // A connected client whose "connected" event has been read.
  std::unique_ptr<tessiva_test::WsClient> client() {
    std::string err;
    auto c = tessiva_test::WsClient::connect(server.port, {}, &err);
    if (!c) throw std::runtime_error("connect failed: " + err);
    auto hello = Json::parse(c->next_text());
    EXPECT_EQ(hello.value("event", ""), "connected");
    return c;
  }
};

// Sends `request` and returns the reply carrying the same "req_id", skipping pushes (state,
// parameter and scan-progress messages) that arrive meanwhile. Pushes seen are kept in `pushes`.
inline Json call(tessiva_test::WsClient& c, Json request, std::chrono::milliseconds timeout = 10s,
                 std::vector<Json>* pushes = nullptr) {
  static int next_id = 1;
  request["req_id"] = next_id++;
  return tessiva_test::reply_to(c, request, timeout, pushes);
}

// A set_target request for one motor on a vcan interface.
inline Json target(const char* vendor, int motor_id, int feedback_id, const char* model,
                   const char* channel = "vcan0") {
  return {{"op", "set_target"}, {"vendor", vendor},     {"transport", "auto"},       {"channel", channel},
          {"model", model},     {"motor_id", motor_id}, {"feedback_id", feedback_id}};
}

// A continuous command per classic-CAN vendor and the frame every tick re-sends for it, for
// simulated motors on vcan0 with these IDs: Damiao 1 (feedback 0x11), RobStride 2 (host 0xFD),
// MyActuator 3, HighTorque 4.
struct ContinuousCommand {
  Json target;
  Json motion;
  std::string frame;
};

inline std::vector<ContinuousCommand> classic_continuous_commands() {
  return {
      {target("damiao", 1, 0x11, "4310"), {{"op", "vel"}, {"vel", 1.0}}, "201#00 00 80 3F 00 00 00 00"},
      {target("robstride", 2, 0xFD, "rs-00"), {{"op", "vel"}, {"vel", 1.0}}, "x1200FD02#0A 70 00 00 00 00 80 3F"},
      {target("myactuator", 3, 0, "X8"), {{"op", "vel"}, {"vel", 1.0}}, "143#A2 00 00 00 62 16 00 00"},
      {target("hightorque", 4, 1, "hightorque"),
       {{"op", "mit"}, {"pos", 1.0}, {"vel", 1.0}, {"tau", 0.5}},
       "x00008004#07 35 7D 02 32 00 38 06"},
  };
}

}  // namespace tessiva_vm
