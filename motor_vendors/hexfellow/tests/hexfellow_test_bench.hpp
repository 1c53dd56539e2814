// A controller on a simulated bus with simulated HexFellow nodes, shared by the driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"

namespace motor_vendor_hexfellow::bench {

using test_support::SimBusHub;
using test_support::SimHexfellowNode;

// A node that answers requests with whatever the test scripts, for replies a well-behaved drive
// would never send.
class ScriptedNode final : public test_support::SimNode {
 public:
  using Script = std::function<std::vector<CanFrame>(const CanFrame&)>;
  explicit ScriptedNode(Script s) : script_(std::move(s)) {}
  std::vector<CanFrame> on_frame(const CanFrame& f) override { return script_(f); }

 private:
  Script script_;
};

struct Bench {
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  std::shared_ptr<HexfellowController> ctl = std::make_shared<HexfellowController>(hub->endpoint());

  std::shared_ptr<SimHexfellowNode> add_node(uint8_t id) {
    auto n = std::make_shared<SimHexfellowNode>(id);
    hub->attach(n);
    return n;
  }

  std::shared_ptr<HexfellowMotor> add_motor(uint16_t id) {
    auto m = ctl->add_motor(id, 0, "hexfellow");
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return m ? *m : nullptr;
  }

  // Every frame the controller sent, as "id#DATA".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& f : hub->sent_frames()) out.push_back(test_support::describe(f));
    return out;
  }
};

// The frames of one ensure_mode_enabled on `node` with `mode`.
inline std::vector<std::string> enable_frames(int node, int mode) {
  char nmt[16], mode_frame[40];
  std::snprintf(nmt, sizeof nmt, "000#01 %02X", node);
  std::snprintf(mode_frame, sizeof mode_frame, "%03X#2F 60 60 00 %02X 00 00 00", 0x600 + node, mode);
  char cw[3][40];
  const int words[3] = {6, 7, 15};
  for (int i = 0; i < 3; ++i) std::snprintf(cw[i], sizeof cw[i], "%03X#2B 40 60 00 %02X 00 00 00", 0x600 + node, words[i]);
  return {nmt, mode_frame, cw[0], cw[1], cw[2]};
}

}  // namespace motor_vendor_hexfellow::bench
