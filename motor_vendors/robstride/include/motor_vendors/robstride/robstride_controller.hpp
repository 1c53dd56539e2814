// The RobStride controller: opens a classic or FD SocketCAN bus and keeps the RobStride motors
// added to it; feedback reaches them through the core controller's polling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "motor_vendors/robstride/robstride_motor.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_vendor_robstride {

class RobstrideController : public motor_core::VendorController<RobstrideMotor> {
 public:
  static Result<std::shared_ptr<RobstrideController>> new_socketcan(const std::string& channel);
  static Result<std::shared_ptr<RobstrideController>> new_socketcanfd(const std::string& channel);
  // Around an already open bus; sends nothing and starts no thread.
  using VendorController::VendorController;

  Result<std::shared_ptr<RobstrideMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, std::string_view model);
};

}  // namespace motor_vendor_robstride
