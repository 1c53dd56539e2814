// One MyActuator motor on a CAN bus: its commands and the caches its replies fill.
//
// Every command is sent once and returns when the bus has taken the frame; replies are decoded on
// the core controller's polling thread (or a one-shot poll) into three caches, each with its own
// lock. Only await_version_date waits, and it only watches its cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "motor_core/bus.hpp"
#include "motor_core/device.hpp"
#include "motor_core/guarded.hpp"
#include "motor_vendors/myactuator/myactuator_protocol.hpp"

namespace motor_vendor_myactuator {

using motor_core::CanBusPtr;
using motor_core::Result;
using motor_core::Status;

class MyActuatorMotor final : public motor_core::MotorDevice {
 public:
  // motor_id must be 1..32. feedback_id 0 means the default reply identifier (default_reply_id).
  // Nothing is sent.
  static Result<std::shared_ptr<MyActuatorMotor>> create(uint16_t motor_id, uint16_t feedback_id, std::string model,
                                                        CanBusPtr bus);

  // MotorDevice
  std::string vendor() const override { return "myactuator"; }
  std::string model() const override { return model_; }
  uint16_t motor_id() const override { return motor_id_; }
  uint16_t feedback_id() const override { return feedback_id_; }
  Status enable() override;   // 0x77; no reply awaited
  Status disable() override;  // 0x80; no reply awaited
  bool accepts_frame(const CanFrame& frame) const override;
  Status process_feedback_frame(const CanFrame& frame) override;

  // Commands. Out-of-range values are limited to their fields, never refused.
  Status stop_motor();
  Status request_status();
  Status request_control_mode();
  Status request_version_date();
  Status request_multi_turn_angle();
  Status set_current_position_as_zero();
  Status send_current_setpoint(float amperes);
  Status send_velocity_setpoint(float degrees_per_second);
  Status send_position_absolute_setpoint(float degrees, float max_speed);
  // The same two set-points from radians, converted with the caller's factor.
  Status send_velocity_setpoint_rad(float radians_per_second, DegreeFactor factor);
  Status send_position_absolute_setpoint_rad(float radians, float max_speed, DegreeFactor factor);
  // The same frames as enable and disable, under the names the C library's handle commands use.
  Status release_brake();
  Status shutdown_motor();

  // Latest decoded replies; empty before the first one and when the cache's lock is broken.
  std::optional<MyActuatorFeedbackState> latest_state();
  std::optional<uint32_t> latest_version_date();
  std::optional<uint8_t> latest_control_mode();

  // Waits (polling every 8 ms) until the version cache holds a date, which may be one received
  // before the call. Sends nothing: call request_version_date first.
  // Timeout "MyActuator motor {motor_id} version query timed out".
  Result<uint32_t> await_version_date(std::chrono::nanoseconds timeout);

 private:
  template <class>
  friend struct motor_core::TestAccess;

  MyActuatorMotor(uint16_t motor_id, uint16_t feedback_id, std::string model, CanBusPtr bus)
      : model_(std::move(model)), bus_(std::move(bus)), motor_id_(motor_id), feedback_id_(feedback_id) {}

  Status send_simple(uint8_t code);

  const std::string model_;
  const CanBusPtr bus_;
  motor_core::Guarded<std::optional<MyActuatorFeedbackState>> state_{"state"};
  motor_core::Guarded<std::optional<uint32_t>> version_{"version"};
  motor_core::Guarded<std::optional<uint8_t>> mode_{"mode"};
  const uint16_t motor_id_;
  const uint16_t feedback_id_;
};

}  // namespace motor_vendor_myactuator
