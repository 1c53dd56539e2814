// One HighTorque motor on a CAN bus: its commands and the status cache its replies fill.
//
// Commands are fire-and-forget: each returns once the bus has taken the frame. Status replies are
// decoded on the core controller's polling thread, except during request_motor_feedback, which
// reads the bus itself for the reply.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "motor_core/bus.hpp"
#include "motor_core/device.hpp"
#include "motor_core/guarded.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

namespace motor_vendor_hightorque {

using motor_core::CanBusPtr;
using motor_core::Result;
using motor_core::Status;

class HightorqueMotor final : public motor_core::MotorDevice {
 public:
  // Any motor_id is taken; ids above 127 can be commanded but no reply ever matches them.
  // feedback_id is kept for callers and plays no part in matching. Nothing is sent.
  static std::shared_ptr<HightorqueMotor> create(uint16_t motor_id, uint16_t feedback_id, std::string model,
                                                 CanBusPtr bus);

  // MotorDevice
  std::string vendor() const override { return "hightorque"; }
  std::string model() const override { return model_; }
  uint16_t motor_id() const override { return motor_id_; }
  uint16_t feedback_id() const override { return feedback_id_; }
  // The protocol has no enable command: always Unsupported, nothing sent.
  Status enable() override;
  // Sends the stop frame.
  Status disable() override;
  bool accepts_frame(const CanFrame& frame) const override;
  // Stores a matching status reply; any other frame is ignored without error.
  Status process_feedback_frame(const CanFrame& frame) override;

  // Motion commands. Out-of-range values are limited to their fields, never refused.
  // kp and kd have no place in the HighTorque MIT frame and are not transmitted.
  Status send_cmd_mit(float position, float velocity, float kp, float kd, float torque);
  Status send_cmd_pos_vel(float position, float velocity);
  Status send_cmd_vel(float velocity);
  // Not offered by the protocol: InvalidArgument, nothing sent.
  Status send_cmd_force_pos(float position, float velocity_limit, float ratio);

  Status store_parameters();
  // Set-zero, a 1 s pause, then store-parameters. Stops at the first failed send.
  Status set_zero_position();
  // Not offered by the protocol: InvalidArgument, nothing sent.
  Status clear_error();
  // The motor has no mode register: modes 1 (MIT) to 4 (FORCE_POS) are accepted without sending.
  Status ensure_control_mode(uint32_t mode);

  // Sends the status request and reads the bus itself, in slices of at most 20 ms, until a
  // matching reply arrives (stored, success) or the time-out passes
  // (Timeout "HighTorque read timeout on motor id {motor_id}"). Frames read here that are not
  // that reply are dropped; a reply the polling thread takes first still updates the cache.
  Status request_motor_feedback(std::chrono::nanoseconds timeout);

  // The latest decoded reply; empty before the first one and when the state lock is broken.
  std::optional<HightorqueFeedbackState> latest_state();

 private:
  template <class>
  friend struct motor_core::TestAccess;

  HightorqueMotor(uint16_t motor_id, uint16_t feedback_id, std::string model, CanBusPtr bus)
      : model_(std::move(model)), bus_(std::move(bus)), motor_id_(motor_id), feedback_id_(feedback_id) {}

  Status store_state(const CanFrame& frame);

  const std::string model_;
  const CanBusPtr bus_;
  motor_core::Guarded<std::optional<HightorqueFeedbackState>> state_{"state"};
  // Counts stored replies, so a request can tell that the polling thread took its answer.
  std::atomic<uint64_t> replies_stored_{0};
  const uint16_t motor_id_;
  const uint16_t feedback_id_;
};

}  // namespace motor_vendor_hightorque
