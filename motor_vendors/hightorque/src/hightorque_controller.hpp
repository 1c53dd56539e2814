// Owns one classic CAN bus with the HighTorque motors on it: runs the core controller's polling
// thread and hands callers the HightorqueMotor objects it adds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bus.hpp"
#include "controller.hpp"
#include "guarded.hpp"
#include "hightorque_motor.hpp"

namespace motor_vendor_hightorque {

// The model texts add_motor takes, after trimming white space and lowering ASCII letters:
// "", "ht", "auto", "default", "hightorque". HighTorque motors are not told apart by model.
bool is_accepted_model_hint(std::string_view model);

class HightorqueController {
 public:
  // Opens a classic SocketCAN interface.
  static Result<std::shared_ptr<HightorqueController>> new_socketcan(const std::string& channel);
  // Over a bus that is already open. Nothing is started or sent.
  explicit HightorqueController(CanBusPtr bus);

  // Refuses a model outside the accepted hints ("unsupported HighTorque model hint: {model}") and
  // a motor_id already present; the first motor starts the polling thread.
  Result<std::shared_ptr<HightorqueMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, const std::string& model);

  // enable_all always fails on the first motor: the protocol has no enable command.
  Status enable_all() { return core_.enable_all(); }
  // Sends the stop frame to every motor in ascending id order.
  Status disable_all() { return core_.disable_all(); }
  Status poll_feedback_once() { return core_.poll_feedback_once(); }
  // Stops polling, stops every motor, shuts the bus down.
  Status shutdown() { return core_.shutdown(); }
  // Stops polling and shuts the bus down; the motors are not stopped.
  Status close_bus() { return core_.close_bus(); }
  Result<std::size_t> motor_count();

  motor_core::CoreController& core() { return core_; }

  // Test hook: leave the "motors" lock broken as a failed holder would.
  void poison_motors_lock_for_test() { motors_.poison(); }

 private:
  // Declared before the core so the core (and its polling thread) goes first on destruction.
  motor_core::Guarded<std::map<uint16_t, std::shared_ptr<HightorqueMotor>>> motors_{"motors"};
  motor_core::CoreController core_;
};

}  // namespace motor_vendor_hightorque
