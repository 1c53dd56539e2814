#include "robstride_controller.hpp"

namespace motor_vendor_robstride {

RobstrideController::RobstrideController(CanBusPtr bus) : inner_(std::move(bus)) {}

Result<std::shared_ptr<RobstrideController>> RobstrideController::new_socketcan(const std::string& channel) {
  auto bus = motor_core::open_can_bus(channel);
  if (!bus) return motor_core::fail(bus.error());
  return std::make_shared<RobstrideController>(std::move(*bus));
}

Result<std::shared_ptr<RobstrideController>> RobstrideController::new_socketcanfd(const std::string& channel) {
  auto bus = motor_core::open_socketcanfd(channel);
  if (!bus) return motor_core::fail(bus.error());
  return std::make_shared<RobstrideController>(std::move(*bus));
}

Result<std::shared_ptr<RobstrideMotor>> RobstrideController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                       std::string_view model) {
  return inner_.add_motor_with(motor_id, [&](CanBusPtr bus) {
    return RobstrideMotor::create(motor_id, feedback_id, model, std::move(bus));
  });
}

}  // namespace motor_vendor_robstride
