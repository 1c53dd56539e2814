// Owns one bus with the MyActuator motors on it: opens classic SocketCAN or SocketCAN FD, runs the
// core controller's polling thread and hands callers the MyActuatorMotor objects it adds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "motor_vendors/myactuator/myactuator_motor.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_vendor_myactuator {

class MyActuatorController : public motor_core::VendorController<MyActuatorMotor> {
 public:
  static Result<std::shared_ptr<MyActuatorController>> new_socketcan(const std::string& channel);
  static Result<std::shared_ptr<MyActuatorController>> new_socketcanfd(const std::string& channel);
  // Over a bus that is already open. Nothing is started or sent.
  using VendorController::VendorController;

  // feedback_id 0 means 0x240 + motor_id. The first motor starts the polling thread.
  Result<std::shared_ptr<MyActuatorMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, const std::string& model);
};

}  // namespace motor_vendor_myactuator
