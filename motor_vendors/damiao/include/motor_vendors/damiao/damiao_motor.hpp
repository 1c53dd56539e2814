// One Damiao motor: commands, the cached state decoded from its feedback, and typed register access
// over the 0x7FF service frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "motor_core/bus.hpp"
#include "motor_vendors/damiao/damiao_models.hpp"
#include "motor_vendors/damiao/damiao_protocol.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"
#include "motor_core/device.hpp"
#include "motor_core/guarded.hpp"

namespace motor_vendor_damiao {

using motor_core::CanBusPtr;
using motor_core::CanFrame;
using motor_core::MotorError;
using motor_core::Result;
using motor_core::Status;
using SteadyClock = std::chrono::steady_clock;

// How long a fresh state read waits when its caller has no wait of its own (the server's state
// snapshot): the motor answers a feedback request at once, so this is room for a busy bus.
inline constexpr std::chrono::milliseconds kFreshStateTimeout{120};

// Latest register replies by rid. Entries are replaced by newer replies and never removed.
struct RegisterCache {
  std::map<uint8_t, RegisterValue> values;
  std::map<uint8_t, SteadyClock::time_point> received_at;
};

class DamiaoMotor final : public motor_core::MotorDevice {
 public:
  // Looks `model` up in the Damiao catalogue (exact name); neither id is range-checked.
  static Result<std::shared_ptr<DamiaoMotor>> create(uint16_t motor_id, uint16_t feedback_id, const std::string& model,
                                                     CanBusPtr bus);

  std::string vendor() const override { return "damiao"; }
  std::string model() const override { return model_; }
  uint16_t motor_id() const override { return motor_id_; }
  uint16_t feedback_id() const override { return feedback_id_; }
  Status enable() override;
  Status disable() override;
  bool accepts_frame(const CanFrame& frame) const override;
  Status process_feedback_frame(const CanFrame& frame) override;

  const Ranges& ranges() const { return ranges_; }
  // Reflects only this object's own enable/disable calls, not the status the motor reports.
  bool is_disabled() const { return disabled_.load(); }

  // Commands: one frame each, no answer awaited.
  Status send_cmd_mit(float pos, float vel, float kp, float kd, float tau);
  Status send_cmd_pos_vel(float pos, float vel);
  Status send_cmd_vel(float vel);
  Status send_cmd_force_pos(float pos, float vel_limit, float ratio);
  Status clear_error();
  Status store_parameters();
  Status request_motor_feedback();
  // Refused unless this object last disabled the motor (or never enabled it).
  Status set_zero_position();

  // A copy of the last decoded state; empty before the first one and when the state lock is broken.
  std::optional<DamiaoFeedbackState> latest_state() const;
  // Requests feedback and waits for a state decoded at or after the request; empty on time-out.
  Result<std::optional<DamiaoFeedbackState>> request_fresh_state(std::chrono::nanoseconds timeout);

  Result<float> get_register_f32(uint8_t rid, std::chrono::nanoseconds timeout);
  Result<uint32_t> get_register_u32(uint8_t rid, std::chrono::nanoseconds timeout);
  Status write_register_f32(uint8_t rid, float value);
  Status write_register_u32(uint8_t rid, uint32_t value);
  // Writes TIMEOUT (register 9) for `timeout_ms` and returns the value written.
  Result<uint32_t> set_can_timeout_ms(uint32_t timeout_ms);
  // Makes CTRL_MODE (register 10) hold `mode`: read, write when different, verify up to three times.
  Status ensure_control_mode(uint8_t mode, std::chrono::nanoseconds timeout);

 private:
  template <class>
  friend struct motor_core::TestAccess;

  DamiaoMotor(uint16_t motor_id, uint16_t feedback_id, std::string model, Ranges ranges, CanBusPtr bus);
  Result<RegisterValue> get_register(uint8_t rid, std::chrono::nanoseconds timeout);
  Status write_register(uint8_t rid, RegisterType type, std::array<uint8_t, 4> value_le);

  std::string model_;
  CanBusPtr bus_;
  Ranges ranges_;
  mutable motor_core::Guarded<std::optional<std::pair<DamiaoFeedbackState, SteadyClock::time_point>>> state_{"state"};
  motor_core::Guarded<RegisterCache> register_cache_{"register cache"};
  uint16_t motor_id_;
  uint16_t feedback_id_;
  std::atomic<bool> disabled_{true};
};

}  // namespace motor_vendor_damiao
