/*
 * Builds MyActuator controllers on a SocketCAN or SocketCAN FD channel and adds motors through the
 * core controller's add_motor_with. The factory lambda creates the motor on the bus the core hands
 * it.
 */
#include "motor_vendors/myactuator/myactuator_controller.hpp"

namespace motor_vendor_myactuator {

Result<std::shared_ptr<MyActuatorController>> MyActuatorController::new_socketcan(const std::string& channel) {
  return motor_core::make_controller<MyActuatorController>(motor_core::open_can_bus(channel));
}

Result<std::shared_ptr<MyActuatorController>> MyActuatorController::new_socketcanfd(const std::string& channel) {
  return motor_core::make_controller<MyActuatorController>(motor_core::open_socketcanfd(channel));
}

Result<std::shared_ptr<MyActuatorMotor>> MyActuatorController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                         const std::string& model) {
  // MyActuatorMotor::create checks that the id is in 1..32 and resolves feedback_id 0 before any
  // motor object exists, so a bad id fails here.
  return add_motor_with(motor_id, [&](const CanBusPtr& paced) {
    return MyActuatorMotor::create(motor_id, feedback_id, model, paced);
  });
}

}  // namespace motor_vendor_myactuator
