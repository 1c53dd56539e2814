// The bus tools' own bus: whatever way a tool leaves, the bus it opened is closed, and what it
// answers is the opener's, the driver's or the reading's text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tessiva/scan/tool_bus.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "test_support/robstride/sim_robstride.hpp"
#include "test_support/sim_bus.hpp"

namespace {

using namespace std::chrono_literals;
using motor_vendor_robstride::RobstrideController;
using motor_vendor_robstride::RobstrideMotor;
using tessiva::scan::ask_tool_motor;
using tessiva::scan::ToolBus;
using test_support::ext_frame;
using test_support::SimBusHub;

// A controller on a simulated bus with the RobStride motor 5 on it; the test keeps the
// controller's endpoint to see whether it was closed.
struct Bench {
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  std::shared_ptr<test_support::SimEndpoint> endpoint = hub->endpoint();
  Bench() { hub->attach(std::make_shared<test_support::SimRobstride>(5)); }

  std::expected<std::shared_ptr<RobstrideController>, std::string> opened() const {
    return std::make_shared<RobstrideController>(endpoint);
  }
  // The error of a send on the endpoint: "socket already closed" once it was shut down.
  std::string send_error() const {
    auto s = endpoint->send(ext_frame(0x0000FD05, {0, 0, 0, 0, 0, 0, 0, 0}));
    return s ? "sent" : s.error().text();
  }
};

auto ping(std::chrono::milliseconds timeout) {
  return [timeout](RobstrideMotor& motor) { return motor.ping(timeout); };
}

TEST(ToolBus, ClosesTheBusOnEveryWayOut) {
  {
    Bench b;
    auto reply = ask_tool_motor(b.opened(), 5, 0xFD, "rs-00", ping(500ms));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->device_id, 5);
    EXPECT_EQ(b.send_error(), "socket already closed");
  }
  {
    Bench b;  // the driver refuses the motor
    auto reply = ask_tool_motor(b.opened(), 0, 0xFD, "rs-00", ping(500ms));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "RobStride motor_id must be in 1..255, got 0");
    EXPECT_EQ(b.send_error(), "socket already closed");
  }
  {
    Bench b;  // the reading fails: no motor 6
    auto reply = ask_tool_motor(b.opened(), 6, 0xFD, "rs-00", ping(1ms));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "ping 6 timed out");
    EXPECT_EQ(b.send_error(), "socket already closed");
  }
  {
    Bench b;  // the opener's error is the answer, and nothing is asked
    bool asked = false;
    auto reply = ask_tool_motor(std::expected<std::shared_ptr<RobstrideController>, std::string>(
                                    std::unexpected(std::string("no such device"))),
                                5, 0xFD, "rs-00", [&](RobstrideMotor& m) {
                                  asked = true;
                                  return m.ping(1ms);
                                });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "no such device");
    EXPECT_FALSE(asked);
    EXPECT_EQ(b.send_error(), "sent");
  }
}

TEST(ToolBus, TriesTheModelsInTurnUntilTheDriverTakesOne) {
  Bench b;
  const std::vector<std::string> models = {"nope", "rs-03", "rs-00"};
  std::vector<std::string> asked;
  auto used = ask_tool_motor(b.opened(), 5, 0xFD, models, [&](RobstrideMotor&, const std::string& model) {
    asked.push_back(model);
    return motor_core::Result<std::string>(model);
  });
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_EQ(*used, "rs-03");
  EXPECT_EQ(asked, std::vector<std::string>{"rs-03"});

  Bench none;
  const std::vector<std::string> unknown = {"nope", "nada"};
  auto refused = ask_tool_motor(none.opened(), 5, 0xFD, unknown,
                                [&](RobstrideMotor&, const std::string&) { return motor_core::Status(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unknown RobStride model: nada");
  EXPECT_EQ(none.send_error(), "socket already closed");
}

TEST(ToolBus, ABareBusIsShutDownByCloseOrAtTheEndOfItsScope) {
  auto hub = SimBusHub::create();
  auto kept = hub->endpoint();
  auto early = hub->endpoint();
  {
    ToolBus<motor_core::CanBus> bus(early);
    bus.close();
    EXPECT_EQ(early->send(ext_frame(1, {})).error().text(), "socket already closed");
    EXPECT_TRUE(kept->send(ext_frame(1, {})).has_value());
  }
  {
    ToolBus<motor_core::CanBus> bus(kept);
    EXPECT_TRUE(bus->send(ext_frame(2, {})).has_value());
  }
  EXPECT_EQ(kept->send(ext_frame(3, {})).error().text(), "socket already closed");
  EXPECT_EQ(hub->sent_frames().size(), 2u);
}

}  // namespace
