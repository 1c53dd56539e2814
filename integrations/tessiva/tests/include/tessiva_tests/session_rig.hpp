// Sessions whose controller sits on an in-memory bus with simulated motors, built the way
// ensure_connected would have left them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tessiva/session/session.hpp"
#include "tessiva/vendors/damiao/traits.hpp"
#include "tessiva/vendors/hexfellow/traits.hpp"
#include "tessiva/vendors/hightorque/traits.hpp"
#include "tessiva/vendors/myactuator/traits.hpp"
#include "tessiva/vendors/robstride/traits.hpp"
#include "test_support/sim_bus.hpp"
#include "test_support/damiao/sim_damiao.hpp"
#include "test_support/hexfellow/sim_hexfellow.hpp"
#include "test_support/hightorque/sim_hightorque.hpp"
#include "test_support/myactuator/sim_myactuator.hpp"
#include "test_support/robstride/sim_robstride.hpp"

namespace tessiva::session {

// Every session built by one Rig shares its hub; each *_session call attaches its simulated node
// to that hub and hands a new controller `hub->endpoint()`. The vendor members hold the node of
// the latest call for that vendor, so a test can inspect it; HexFellow's node is returned with the
// session instead.
struct Rig {
  std::shared_ptr<test_support::SimBusHub> hub = test_support::SimBusHub::create();
  std::shared_ptr<test_support::SimDamiaoMotor> damiao;
  std::shared_ptr<test_support::SimRobstride> robstride;
  std::shared_ptr<test_support::SimMyActuator> myactuator;
  std::shared_ptr<test_support::SimHightorque> hightorque;

  // `feedback_id` takes the second ID each caller passes: the feedback ID for Damiao, the host for
  // RobStride, 0x240 + id for MyActuator, 0 for HexFellow and 1 for HighTorque.
  static Target target(Vendor v, std::uint16_t motor_id, std::uint16_t feedback_id, std::string model) {
    Target t;
    t.vendor = v;
    t.channel = "sim0";
    t.model = std::move(model);
    t.motor_id = motor_id;
    t.feedback_id = feedback_id;
    return t;
  }

  // The motor is added (and bound) unless the model is auto-like.
  SessionCtx damiao_session(std::uint16_t id, std::uint16_t fb, const std::string& model, bool sim = true) {
    // With `sim` false no node answers on the bus, yet the controller and, for a concrete model,
    // the motor binding are still made.
    if (sim) {
      // An auto-like model gives the simulated motor no concrete type, so it is simulated as a
      // 4310.
      damiao =
          std::make_shared<test_support::SimDamiaoMotor>(id, fb, SessionCtx::model_is_auto(model) ? "4310" : model);
      hub->attach(damiao);
    }
    SessionCtx s(target(Vendor::Damiao, id, fb, model));
    auto c = std::make_shared<motor_vendor_damiao::DamiaoController>(hub->endpoint());
    s.controller = ControllerHandle(c);
    // For an auto-like model the session is left without a motor. The result of `add_motor` is
    // unwrapped with `value()`, so the model must be one the controller accepts.
    if (!SessionCtx::model_is_auto(model)) s.motor = MotorHandle(c->add_motor(id, fb, model).value());
    return s;
  }

  // Unlike Damiao, the motor is bound whatever the model.
  SessionCtx robstride_session(std::uint8_t id, std::uint16_t host, const std::string& model, bool sim = true) {
    if (sim) {
      robstride = std::make_shared<test_support::SimRobstride>(id);
      hub->attach(robstride);
    }
    SessionCtx s(target(Vendor::Robstride, id, host, model));
    auto c = std::make_shared<motor_vendor_robstride::RobstrideController>(hub->endpoint());
    s.controller = ControllerHandle(c);
    s.motor = MotorHandle(c->add_motor(id, host, model).value());
    return s;
  }

  SessionCtx myactuator_session(std::uint16_t id) {
    myactuator = std::make_shared<test_support::SimMyActuator>(id);
    hub->attach(myactuator);
    // The reply ID is 0x240 + id, so motor 1 replies on 0x241.
    SessionCtx s(target(Vendor::MyActuator, id, 0x240 + id, "X8"));
    auto c = std::make_shared<motor_vendor_myactuator::MyActuatorController>(hub->endpoint());
    s.controller = ControllerHandle(c);
    s.motor = MotorHandle(c->add_motor(id, 0x240 + id, "X8").value());
    return s;
  }

  std::pair<SessionCtx, std::shared_ptr<test_support::SimHexfellowNode>> hexfellow_session(std::uint8_t id) {
    auto node = std::make_shared<test_support::SimHexfellowNode>(id);
    hub->attach(node);
    SessionCtx s(target(Vendor::Hexfellow, id, 0, "hexfellow"));
    auto c = std::make_shared<motor_vendor_hexfellow::HexfellowController>(hub->endpoint());
    s.controller = ControllerHandle(c);
    s.motor = MotorHandle(c->add_motor(id, 0, "hexfellow").value());
    return {std::move(s), node};
  }

  // Here `sim` defaults to false. The session holds the bare bus endpoint and the motor ID, with
  // no controller object.
  SessionCtx hightorque_session(std::uint16_t id, bool sim = false) {
    if (sim) {
      hightorque = std::make_shared<test_support::SimHightorque>(id);
      hub->attach(hightorque);
    }
    SessionCtx s(target(Vendor::Hightorque, id, 1, "hightorque"));
    s.controller = ControllerHandle(tessiva::vendors::hightorque::BareBus{hub->endpoint()});
    s.motor = MotorHandle(tessiva::vendors::hightorque::MotorId{id});
    return s;
  }
};

}  // namespace tessiva::session
