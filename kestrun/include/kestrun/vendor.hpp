// What a vendor gives the C interface: its controller, opened on a channel, and the handle
// commands of its motors. Each vendor implements these in vendors/<vendor>.cpp, together with the
// exports only it has; the plumbing in kestrun_lib.cpp reaches vendors only through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "motor_core/device.hpp"
#include "motor_core/error.hpp"

namespace kestrun {

using motor_core::fail;
using motor_core::MotorError;
using motor_core::Result;
using motor_core::Status;

// A vendor refusing an operation it does not offer: the text is all a C caller sees.
inline std::unexpected<MotorError> refuse(std::string text) { return fail(MotorError::unsupported(std::move(text))); }

// The fields of the C MotorState, in the interface's units (radians, rad/s, Nm, °C).
struct StateRecord {
  uint8_t can_id = 0;
  uint32_t arbitration_id = 0;
  uint8_t status_code = 0;
  float pos = 0, vel = 0, torq = 0, t_mos = 0, t_rotor = 0;
};

// The handle commands of the C interface for one motor. A vendor that does not offer a command
// refuses it with its own text. The handle's lock is held around every call.
class VendorMotor {
 public:
  virtual ~VendorMotor() = default;
  virtual motor_core::MotorDevice& device() = 0;

  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Status clear_error() = 0;
  virtual Status set_zero_position() = 0;
  virtual Status store_parameters() = 0;
  // `mode` in the interface's numbering: 1 MIT, 2 position-velocity, 3 velocity, and what the
  // vendor's refusal text lists.
  virtual Status ensure_mode(uint32_t mode, std::chrono::milliseconds timeout) = 0;
  virtual Status send_mit(float pos, float vel, float kp, float kd, float tau) = 0;
  virtual Status send_pos_vel(float pos, float vlim) = 0;
  virtual Status send_vel(float vel) = 0;
  virtual Status send_force_pos(float pos, float vlim, float ratio) = 0;
  virtual Status request_feedback() = 0;
  // The latest state; empty before the motor has reported one.
  virtual Result<std::optional<StateRecord>> state() = 0;
  virtual Status set_can_timeout_ms(uint32_t timeout_ms) = 0;
};

// The driver's own motor behind a handle, when it is of type M.
template <class M>
M* motor_as(VendorMotor& h) {
  return dynamic_cast<M*>(&h.device());
}

// A vendor's motor commands over its driver motor M.
template <class M>
class MotorOf : public VendorMotor {
 public:
  explicit MotorOf(std::shared_ptr<M> m) : m_(std::move(m)) {}
  motor_core::MotorDevice& device() override { return *m_; }

 protected:
  M& m() { return *m_; }

 private:
  std::shared_ptr<M> m_;
};

// The whole-controller operations of a bound controller, and adding a motor to it.
class VendorBus {
 public:
  virtual ~VendorBus() = default;
  virtual Status close_bus() = 0;
  virtual Status shutdown() = 0;
  virtual Status enable_all() = 0;
  virtual Status disable_all() = 0;
  virtual Status poll_feedback_once() = 0;
  virtual Result<std::unique_ptr<VendorMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                         const std::string& model) = 0;
};

// Vendor controller C, whose motors get the commands Commands (a MotorOf<motor type>).
// Destroying it drops the controller, which stops and joins its polling thread; motors that live
// handles still hold keep the shared bus alive.
template <class C, class Commands>
class BusOf final : public VendorBus {
 public:
  explicit BusOf(std::shared_ptr<C> c) : c_(std::move(c)) {}
  Status close_bus() override { return c_->close_bus(); }
  Status shutdown() override { return c_->shutdown(); }
  Status enable_all() override { return c_->enable_all(); }
  Status disable_all() override { return c_->disable_all(); }
  Status poll_feedback_once() override { return c_->poll_feedback_once(); }
  Result<std::unique_ptr<VendorMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                 const std::string& model) override {
    auto m = c_->add_motor(motor_id, feedback_id, model);
    if (!m) return fail(m.error());
    return std::make_unique<Commands>(std::move(*m));
  }

 private:
  std::shared_ptr<C> c_;
};

// Opens vendor controller C with `open` and wraps it.
template <class C, class Commands, class Open, class... Args>
Result<std::unique_ptr<VendorBus>> open_bus(Open open, Args&&... args) {
  auto c = open(std::forward<Args>(args)...);
  if (!c) return fail(c.error());
  return std::make_unique<BusOf<C, Commands>>(std::move(*c));
}

// One vendor, as a controller's binding names it.
struct Vendor {
  std::string_view name;  // in "controller already bound to {name}"
  // Opens the vendor's controller on a CAN channel, for the first motor of an unbound controller.
  Result<std::unique_ptr<VendorBus>> (*open)(const std::string& channel);
};

}  // namespace kestrun
