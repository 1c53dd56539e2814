// RobStride's rig for the in-process op tests: a simulated motor 1 (host 0xFD, parameter 0x7005
// at 0) on the simulated bus, under a RobStride controller.
#pragma once

#include <memory>

#include "tessiva_tests/ops_rig.hpp"
#include "tessiva/vendors/robstride/traits.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "test_support/robstride/sim_robstride.hpp"

namespace ops_test {

struct RobstrideRig : Rig {
  std::shared_ptr<test_support::SimRobstride> sim = std::make_shared<test_support::SimRobstride>(1);
  RobstrideRig() : Rig(Vendor::Robstride) {
    sim->set_param_i8(0x7005, 0);
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_robstride::RobstrideController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    session.motor = ses::MotorHandle(*c->add_motor(1, 0xFD, "rs-03"));
  }
  // Communication types (identifier bits 24-28) of the frames sent, in order.
  std::vector<unsigned> comm_types() const {
    std::vector<unsigned> out;
    for (const auto& f : hub->sent_frames()) out.push_back(f.arbitration_id >> 24);
    return out;
  }
};

}  // namespace ops_test
