// MyActuator's rig for the in-process op tests: a simulated X8 as motor 1 (reply 0x241) on the
// simulated bus, under a MyActuator controller.
#pragma once

#include <memory>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva/vendors/myactuator/traits.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"

namespace ops_test {

struct MyActuatorRig : Rig {
  std::shared_ptr<test_support::SimMyActuator> sim = std::make_shared<test_support::SimMyActuator>(1);
  MyActuatorRig() : Rig(Vendor::MyActuator) {
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_myactuator::MyActuatorController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    session.motor = ses::MotorHandle(*c->add_motor(1, 0x241, "X8"));
  }
};

}  // namespace ops_test
