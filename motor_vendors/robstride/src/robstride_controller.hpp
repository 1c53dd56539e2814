// The RobStride controller: opens a classic or FD SocketCAN bus and keeps the RobStride motors
// added to it; feedback reaches them through the core controller's polling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "robstride_motor.hpp"
#include "vendor_controller.hpp"

namespace motor_vendor_robstride {

class RobstrideController {
 public:
  static Result<std::shared_ptr<RobstrideController>> new_socketcan(const std::string& channel);
  static Result<std::shared_ptr<RobstrideController>> new_socketcanfd(const std::string& channel);
  // Around an already open bus; sends nothing and starts no thread.
  explicit RobstrideController(CanBusPtr bus);

  Result<std::shared_ptr<RobstrideMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, std::string_view model);
  Status enable_all() { return inner_.enable_all(); }
  Status disable_all() { return inner_.disable_all(); }
  Status poll_feedback_once() { return inner_.poll_feedback_once(); }
  Status shutdown() { return inner_.shutdown(); }
  Status close_bus() { return inner_.close_bus(); }
  Result<std::size_t> motor_count() { return inner_.motor_count(); }

  motor_core::CoreController& core() { return inner_.core(); }

 private:
  motor_core::VendorController<RobstrideMotor> inner_;
};

}  // namespace motor_vendor_robstride
