// HexFellow's rig for the in-process op tests: a simulated node 1 on the simulated bus, under a
// HexFellow controller.
#pragma once

#include <memory>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva/vendors/hexfellow/traits.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"

namespace ops_test {

struct HexfellowRig : Rig {
  std::shared_ptr<test_support::SimHexfellowNode> sim = std::make_shared<test_support::SimHexfellowNode>(1);
  HexfellowRig() : Rig(Vendor::Hexfellow) {
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_hexfellow::HexfellowController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    session.motor = ses::MotorHandle(*c->add_motor(1, 0, "hex"));
  }
};

}  // namespace ops_test
