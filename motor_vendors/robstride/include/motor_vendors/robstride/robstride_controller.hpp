// The RobStride controller: opens a classic or FD SocketCAN bus and keeps the RobStride motors
// added to it; feedback reaches them through the core controller's polling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "motor_vendors/robstride/robstride_motor.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_vendor_robstride {

// A run-mode switch before a motion command: how long the switch may take, and how long the
// motors need after being enabled again before they act on a command.
inline constexpr std::chrono::milliseconds kRunModeSwitchTimeout{1000};
inline constexpr std::chrono::milliseconds kEnableSettle{100};

// What failed in switch_run_mode: the switch itself, or enabling the motors after it.
struct RunModeSwitchError {
  enum class Step : uint8_t { Switch, Enable };
  Step step;
  MotorError error;
};

class RobstrideController : public motor_core::VendorController<RobstrideMotor> {
 public:
  static Result<std::shared_ptr<RobstrideController>> new_socketcan(const std::string& channel);
  static Result<std::shared_ptr<RobstrideController>> new_socketcanfd(const std::string& channel);
  // Around an already open bus; sends nothing and starts no thread.
  using VendorController::VendorController;

  Result<std::shared_ptr<RobstrideMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, std::string_view model);

  // Puts `motor` into run mode `mode` (ensure_control_mode within kRunModeSwitchTimeout), then
  // enables every motor of this controller and waits kEnableSettle: a mode change leaves the motor
  // stopped, and a stopped motor silently ignores commands. Stops at the first failure, so a
  // failed switch enables nothing.
  std::expected<void, RunModeSwitchError> switch_run_mode(RobstrideMotor& motor, int8_t mode);
};

}  // namespace motor_vendor_robstride
