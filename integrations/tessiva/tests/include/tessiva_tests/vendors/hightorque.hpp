// HighTorque's rig for the in-process op tests: a simulated motor 1 on the simulated bus, held as
// the server holds it (the bare bus and the motor ID, no controller).
#pragma once

#include <memory>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva/vendors/hightorque/traits.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"

namespace ops_test {

struct HightorqueRig : Rig {
  std::shared_ptr<test_support::SimHightorque> sim = std::make_shared<test_support::SimHightorque>(1);
  HightorqueRig() : Rig(Vendor::Hightorque) {
    hub->attach(sim);
    session.controller = ses::ControllerHandle(tessiva::vendors::hightorque::BareBus{hub->endpoint()});
    session.motor = ses::MotorHandle(tessiva::vendors::hightorque::MotorId{1});
  }
};

}  // namespace ops_test
