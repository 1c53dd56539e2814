// Owns one classic CAN bus with the HighTorque motors on it: runs the core controller's polling
// thread and hands callers the HightorqueMotor objects it adds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "motor_vendors/hightorque/hightorque_motor.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_vendor_hightorque {

// The model texts add_motor takes, after trimming white space and lowering ASCII letters:
// "", "ht", "auto", "default", "hightorque". HighTorque motors are not told apart by model.
bool is_accepted_model_hint(std::string_view model);

class HightorqueController : public motor_core::VendorController<HightorqueMotor> {
 public:
  // Opens a classic SocketCAN interface.
  static Result<std::shared_ptr<HightorqueController>> new_socketcan(const std::string& channel);
  // Over a bus that is already open. Nothing is started or sent.
  using VendorController::VendorController;

  // Refuses a model outside the accepted hints ("unsupported HighTorque model hint: {model}") and
  // a motor_id already present; the first motor starts the polling thread. enable_all always
  // fails on the first motor (the protocol has no enable command); disable_all and shutdown send
  // every motor its stop frame, close_bus does not.
  Result<std::shared_ptr<HightorqueMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, const std::string& model);
};

}  // namespace motor_vendor_hightorque
