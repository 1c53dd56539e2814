/*
 * Builds RobStride controllers over a classic or FD SocketCAN channel, adds motors by handing the
 * controller's bus to RobstrideMotor::create, and switches a motor's run mode in two steps. Bus
 * ownership and motor bookkeeping stay in the shared vendor controller.
 */
#include "motor_vendors/robstride/robstride_controller.hpp"

#include <thread>

namespace motor_vendor_robstride {

Result<std::shared_ptr<RobstrideController>> RobstrideController::new_socketcan(const std::string& channel) {
  return motor_core::make_controller<RobstrideController>(motor_core::open_can_bus(channel));
}

Result<std::shared_ptr<RobstrideController>> RobstrideController::new_socketcanfd(const std::string& channel) {
  return motor_core::make_controller<RobstrideController>(motor_core::open_socketcanfd(channel));
}

Result<std::shared_ptr<RobstrideMotor>> RobstrideController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                       std::string_view model) {
  return add_motor_with(motor_id, [&](CanBusPtr bus) {
    return RobstrideMotor::create(motor_id, feedback_id, model, std::move(bus));
  });
}

// ensure_control_mode leaves the motor stopped whenever it had to change the mode, so every motor
// on the bus is enabled again and the calling thread then sleeps kEnableSettle; the error names
// which step failed.
std::expected<void, RunModeSwitchError> RobstrideController::switch_run_mode(RobstrideMotor& motor, int8_t mode) {
  using Step = RunModeSwitchError::Step;
  if (auto r = motor.ensure_control_mode(mode, kRunModeSwitchTimeout); !r)
    return std::unexpected(RunModeSwitchError{Step::Switch, r.error()});
  if (auto r = enable_all(); !r) return std::unexpected(RunModeSwitchError{Step::Enable, r.error()});
  std::this_thread::sleep_for(kEnableSettle);
  return {};
}

}  // namespace motor_vendor_robstride
