// In-process rig for the motion, auxiliary and register families: a session whose controller is a
// real vendor controller over the simulated bus, with the vendor's simulated motor attached, so
// the exact frames each op puts on the bus can be asserted without SocketCAN. Requests take the
// server's road: the op is looked up once in the op index and run through its entry.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tessiva/ops/op_index.hpp"
#include "tessiva/ops/param_stream.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/vendors/damiao/traits.hpp"
#include "tessiva/vendors/hexfellow/traits.hpp"
#include "tessiva/vendors/hightorque/traits.hpp"
#include "tessiva/vendors/myactuator/traits.hpp"
#include "tessiva/vendors/robstride/traits.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"

namespace ops_test {

using tessiva::Json;
using tessiva::OpResult;
using tessiva::Target;
using tessiva::Vendor;
using tessiva::session::SessionCtx;
using test_support::SimBusHub;

inline Target target_of(Vendor v, std::uint16_t motor_id = 1) {
  Target t;
  t.vendor = v;
  t.channel = "sim0";
  t.model = "sim";
  t.motor_id = motor_id;
  return t;
}

struct Rig {
  std::shared_ptr<SimBusHub> hub = SimBusHub::create();
  SessionCtx session;
  bool state_stream = false;
  tessiva::ops::ParamStream params;

  explicit Rig(Vendor v, std::uint16_t motor_id = 1) : session(target_of(v, motor_id)) {}

  virtual ~Rig() { session.disconnect(); }

  // The op as given (the server lower-cases it before the lookup).
  OpResult run(const Json& request) {
    std::string op = request.value("op", "");
    return tessiva::ops::run_op(tessiva::ops::find_op(op),
                                tessiva::OpArgs{op, request, session, state_stream, params, 10});
  }

  // Frames the session sent (without the ones a simulated node answered).
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& f : hub->sent_frames()) out.push_back(test_support::describe(f));
    return out;
  }
};

// Ok and equal to `data`, or the failure shown.
inline ::testing::AssertionResult ok_with(const OpResult& r, const Json& data) {
  if (!r) return ::testing::AssertionFailure() << "failed: " << r.error();
  if (*r != data) return ::testing::AssertionFailure() << "data " << r->dump() << " != " << data.dump();
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult fails_with(const OpResult& r, const std::string& text) {
  if (r) return ::testing::AssertionFailure() << "succeeded with " << r->dump();
  if (r.error() != text) return ::testing::AssertionFailure() << "error \"" << r.error() << "\" != \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

namespace ses = tessiva::session;

// --- per-vendor sessions over the simulated bus ---

struct DamiaoRig : Rig {
  std::shared_ptr<test_support::SimDamiaoMotor> sim = std::make_shared<test_support::SimDamiaoMotor>(1, 0x11, "4310");
  explicit DamiaoRig(bool bind = true) : Rig(Vendor::Damiao) {
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_damiao::DamiaoController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    if (bind) session.motor = ses::MotorHandle(*c->add_motor(1, 0x11, "4310"));
  }
};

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

struct MyActuatorRig : Rig {
  std::shared_ptr<test_support::SimMyActuator> sim = std::make_shared<test_support::SimMyActuator>(1);
  MyActuatorRig() : Rig(Vendor::MyActuator) {
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_myactuator::MyActuatorController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    session.motor = ses::MotorHandle(*c->add_motor(1, 0x241, "X8"));
  }
};

struct HexfellowRig : Rig {
  std::shared_ptr<test_support::SimHexfellowNode> sim = std::make_shared<test_support::SimHexfellowNode>(1);
  HexfellowRig() : Rig(Vendor::Hexfellow) {
    hub->attach(sim);
    auto c = std::make_shared<motor_vendor_hexfellow::HexfellowController>(hub->endpoint());
    session.controller = ses::ControllerHandle(c);
    session.motor = ses::MotorHandle(*c->add_motor(1, 0, "hex"));
  }
};

struct HightorqueRig : Rig {
  std::shared_ptr<test_support::SimHightorque> sim = std::make_shared<test_support::SimHightorque>(1);
  HightorqueRig() : Rig(Vendor::Hightorque) {
    hub->attach(sim);
    session.controller = ses::ControllerHandle(tessiva::vendors::hightorque::BareBus{hub->endpoint()});
    session.motor = ses::MotorHandle(tessiva::vendors::hightorque::MotorId{1});
  }
};

// The rig of `v`'s simulated motor. Every vendor has its case, so -Wswitch names a new vendor here.
inline std::unique_ptr<Rig> rig_for(Vendor v) {
  switch (v) {
    case Vendor::Damiao: return std::make_unique<DamiaoRig>();
    case Vendor::Hexfellow: return std::make_unique<HexfellowRig>();
    case Vendor::Hightorque: return std::make_unique<HightorqueRig>();
    case Vendor::MyActuator: return std::make_unique<MyActuatorRig>();
    case Vendor::Robstride: return std::make_unique<RobstrideRig>();
  }
  std::abort();  // not a Vendor
}

}  // namespace ops_test
