// Damiao's rig for the in-process op tests: a simulated 4310 as motor 1 (feedback 0x11) on the
// simulated bus, under a Damiao controller; `bind` false leaves the session without its motor.
#pragma once

#include <memory>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva/vendors/damiao/traits.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "test_support/damiao/sim_damiao.hpp"

namespace ops_test {

struct DamiaoRig : Rig {
  std::shared_ptr<test_support::SimDamiaoMotor> sim = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  explicit DamiaoRig(bool bind = true) : Rig(Vendor::Damiao) {
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_damiao::DamiaoController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    if (bind) session.motor = ses::MotorHandle(*c->add_motor(1, 0x11, "4310"));
  }
};

}  // namespace ops_test
