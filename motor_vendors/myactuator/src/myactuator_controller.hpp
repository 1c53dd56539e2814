// Owns one bus with the MyActuator motors on it: opens classic SocketCAN or SocketCAN FD, runs the
// core controller's polling thread and hands callers the MyActuatorMotor objects it adds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bus.hpp"
#include "myactuator_motor.hpp"
#include "vendor_controller.hpp"

namespace motor_vendor_myactuator {

class MyActuatorController {
 public:
  static Result<std::shared_ptr<MyActuatorController>> new_socketcan(const std::string& channel);
  static Result<std::shared_ptr<MyActuatorController>> new_socketcanfd(const std::string& channel);
  // Over a bus that is already open. Nothing is started or sent.
  explicit MyActuatorController(CanBusPtr bus);

  // feedback_id 0 means 0x240 + motor_id. The first motor starts the polling thread.
  Result<std::shared_ptr<MyActuatorMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, const std::string& model);

  Status enable_all() { return inner_.enable_all(); }
  Status disable_all() { return inner_.disable_all(); }
  Status poll_feedback_once() { return inner_.poll_feedback_once(); }
  Status shutdown() { return inner_.shutdown(); }
  Status close_bus() { return inner_.close_bus(); }
  Result<std::size_t> motor_count() { return inner_.motor_count(); }

  motor_core::CoreController& core() { return inner_.core(); }

 private:
  motor_core::VendorController<MyActuatorMotor> inner_;
};

}  // namespace motor_vendor_myactuator
