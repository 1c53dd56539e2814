/*
 * Adds HighTorque behaviour on top of the generic motor_core controller. A model hint is screened
 * by is_accepted_model_hint before add_motor hands a factory lambda to add_motor_with, which
 * supplies the bus from which HightorqueMotor::create builds the motor. new_socketcan leaves both
 * opening the interface and building the controller to motor_core.
 */
#include "motor_vendors/hightorque/hightorque_controller.hpp"

#include <array>
#include <string>

#include "motor_core/text.hpp"

namespace motor_vendor_hightorque {

using motor_core::fail;
using motor_core::MotorError;

// Trimming comes before lowering, so " HT\t" becomes "ht" and is accepted, and text that trims to
// nothing matches "".
bool is_accepted_model_hint(std::string_view model) {
  const std::string hint = motor_core::to_lower_ascii(motor_core::trim_unicode(model));
  constexpr std::array<std::string_view, 5> kAccepted = {"", "ht", "auto", "default", "hightorque"};
  for (auto a : kAccepted)
    if (hint == a) return true;
  return false;
}

Result<std::shared_ptr<HightorqueController>> HightorqueController::new_socketcan(const std::string& channel) {
  return motor_core::make_controller<HightorqueController>(motor_core::open_can_bus(channel));
}

Result<std::shared_ptr<HightorqueMotor>> HightorqueController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                         const std::string& model) {
  // This check runs before add_motor_with is reached, and the error keeps the model text exactly
  // as given.
  if (!is_accepted_model_hint(model))
    return fail(MotorError::invalid_argument("unsupported HighTorque model hint: " + model));
  // The motor is created with the untrimmed model text, so model() returns what the caller passed.
  return add_motor_with(motor_id, [&](const CanBusPtr& bus) -> Result<std::shared_ptr<HightorqueMotor>> {
    return HightorqueMotor::create(motor_id, feedback_id, model, bus);
  });
}

}  // namespace motor_vendor_hightorque
