// One RobStride motor on a shared (paced) bus: its commands, the acknowledgement waits that go
// with them, parameter access, and the caches that the controller's polling thread fills.
//
// Waiting operations never receive frames themselves: they send, then watch a counter or a cache
// that process_feedback_frame advances on the polling thread (or on a caller's one-shot poll).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "motor_core/bus.hpp"
#include "motor_core/device.hpp"
#include "motor_core/error.hpp"
#include "motor_core/guarded.hpp"
#include "motor_vendors/robstride/robstride_protocol.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace motor_vendor_robstride {

using motor_core::CanBusPtr;
using motor_core::CanFrame;
using motor_core::MotorError;
using motor_core::Result;
using motor_core::Status;

// The parameter cache: the last value received per index and the index of the read in flight.
struct ParameterState {
  std::map<uint16_t, ParameterValue> values;
  std::optional<uint16_t> pending;
};

// How long a parameter write waits for its acknowledgement, from
// QUILLOMARIN_ROBSTRIDE_WRITE_ACK_TIMEOUT_MS, read once per process on first use. Zero (unset,
// invalid, or 0) means writes are sent once and not acknowledged.
std::chrono::milliseconds write_ack_timeout();

// A speed or acceleration limit counts only when it is finite and not zero; any other value is
// not written, so the motor keeps the limit it already has.
bool limit_counts(float limit);

// How long a ping waits when its caller names no wait (the C library's ping); each host ID is
// still given at least 120 ms.
inline constexpr std::chrono::milliseconds kPingTimeout{500};

// The error text of a run-mode switch that did not stick, e.g.
// control mode verify failed: expected 2, got Some(0), last_error=None
std::string control_mode_verify_error(int8_t mode, std::optional<int8_t> observed,
                                      const std::optional<std::string>& last_error);

class RobstrideMotor final : public motor_core::MotorDevice {
  struct Token {};

 public:
  // Checks the ids and the model and builds the motor; sends nothing.
  static Result<std::shared_ptr<RobstrideMotor>> create(uint16_t motor_id, uint16_t feedback_id, std::string_view model,
                                                        CanBusPtr bus);
  RobstrideMotor(Token, uint16_t motor_id, uint16_t feedback_id, std::string model, CanBusPtr bus, float p_max,
                 float v_max, float t_max, float kp_max, float kd_max);

  // MotorDevice
  std::string vendor() const override { return "robstride"; }
  std::string model() const override { return model_; }
  uint16_t motor_id() const override { return motor_id_; }
  uint16_t feedback_id() const override { return feedback_id_; }
  Status enable() override;
  Status disable() override;
  bool accepts_frame(const CanFrame& frame) const override;
  Status process_feedback_frame(const CanFrame& frame) override;

  // Commands.
  Status send_cmd_mit(float position, float velocity, float kp, float kd, float torque);
  Status clear_error();
  Status set_zero_position();
  Status save_parameters();
  Status set_device_id(uint8_t new_id);
  Status set_active_report(bool on);
  Result<RobstridePingReply> ping(std::chrono::nanoseconds timeout);
  Result<RobstridePingReply> ping_with_host_id(uint16_t host_id, std::chrono::nanoseconds timeout);
  Status send_with_status_ack(uint32_t comm, const std::array<uint8_t, 8>& data, uint8_t dlc,
                              std::chrono::nanoseconds timeout);

  // Parameters.
  Result<ParameterValue> get_parameter_with_host_id(uint16_t index, uint16_t host_id, std::chrono::nanoseconds timeout);
  Result<ParameterValue> get_parameter(uint16_t index, std::chrono::nanoseconds timeout);
  Result<int8_t> get_parameter_i8(uint16_t index, std::chrono::nanoseconds timeout);
  Result<float> get_parameter_f32(uint16_t index, std::chrono::nanoseconds timeout);
  Status write_parameter(uint16_t index, const ParameterValue& value);
  Status set_velocity_target(float velocity);
  Status ensure_control_mode(int8_t mode, std::chrono::nanoseconds timeout);
  // The position target in the motor's current run mode: limit_spd (the magnitude) when the limit
  // counts, loc_kp when a gain is given, then loc_ref. Stops at the first error; earlier writes
  // stay in force on the motor.
  Status send_position_target(float position, float velocity_limit, std::optional<float> gain = std::nullopt);
  // can_timeout, in milliseconds as the motor counts them.
  Status set_can_timeout_ms(uint32_t timeout_ms);

  // Used by the C library's handle commands.
  // Writes the run mode (0x7005) and nothing else: no read-back, no stop, no enable.
  Status set_mode(int8_t mode);
  // Position move without enabling: run mode 1 written (no read-back), then send_position_target.
  Status send_cmd_pos_vel(float position, float velocity_limit);
  // Profile-position move: run mode 1, enable, vel_max and acc_set when given, then loc_ref.
  // A velocity or acceleration that is zero, infinite or NaN is not written, so the motor keeps
  // its previous limit. Stops at the first error; earlier steps stay done.
  Status send_cmd_pos_vel_pp(float position, float velocity, float acceleration);
  // Cyclic-position move: run mode 5, enable, limit_spd when given, then loc_ref.
  Status send_cmd_pos_vel_csp(float position, float velocity);

  // Cache readers: empty before the first frame and when the cache's lock was left broken.
  std::optional<RobstrideFeedbackState> latest_state();
  std::optional<RobstrideFaultReport> latest_fault_report();
  std::optional<ParameterValue> cached_parameter(uint16_t index);

  uint64_t status_count() const { return status_count_.load(); }
  uint64_t frame_count() const { return frame_count_.load(); }

  // The host ids to try in order: feedback_id, 0xFD, 0xFF, 0xFE without adjacent repeats.
  std::vector<uint16_t> host_ids() const;

 private:
  template <class>
  friend struct motor_core::TestAccess;

  Status send_frame(uint32_t id, const std::array<uint8_t, 8>& data, uint8_t dlc);
  Status send_with_counter_ack(uint32_t comm, const std::array<uint8_t, 8>& data, uint8_t dlc,
                               std::chrono::nanoseconds wait, const std::atomic<uint64_t>& counter,
                               const std::string& timeout_text);

  const std::string model_;
  const CanBusPtr bus_;
  const float p_max_, v_max_, t_max_;
  const float kp_max_, kd_max_;
  std::atomic<uint64_t> status_count_{0};
  std::atomic<uint64_t> frame_count_{0};
  motor_core::Guarded<ParameterState> param_state_{"param state"};
  motor_core::Guarded<std::optional<RobstridePingReply>> ping_reply_{"ping reply"};
  motor_core::Guarded<std::optional<RobstrideFeedbackState>> state_{"state"};
  motor_core::Guarded<std::optional<RobstrideFaultReport>> fault_report_{"fault report"};
  const uint16_t motor_id_;
  const uint16_t feedback_id_;
};

}  // namespace motor_vendor_robstride
