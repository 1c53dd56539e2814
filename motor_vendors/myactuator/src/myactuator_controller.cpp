#include "myactuator_controller.hpp"

namespace motor_vendor_myactuator {

using motor_core::fail;

Result<std::shared_ptr<MyActuatorController>> MyActuatorController::new_socketcan(const std::string& channel) {
  auto bus = motor_core::open_can_bus(channel);
  if (!bus) return fail(bus.error());
  return std::make_shared<MyActuatorController>(std::move(*bus));
}

Result<std::shared_ptr<MyActuatorController>> MyActuatorController::new_socketcanfd(const std::string& channel) {
  auto bus = motor_core::open_socketcanfd(channel);
  if (!bus) return fail(bus.error());
  return std::make_shared<MyActuatorController>(std::move(*bus));
}

MyActuatorController::MyActuatorController(CanBusPtr bus) : inner_(std::move(bus)) {}

Result<std::shared_ptr<MyActuatorMotor>> MyActuatorController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                         const std::string& model) {
  return inner_.add_motor_with(motor_id, [&](const CanBusPtr& paced) {
    return MyActuatorMotor::create(motor_id, feedback_id, model, paced);
  });
}

}  // namespace motor_vendor_myactuator
