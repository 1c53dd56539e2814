// HighTorque motors through the C interface: their handle commands. Their parameters are not
// reachable through the library.
#include <chrono>

#include "kestrun/kestrun_lib.hpp"
#include "kestrun/kestrun_param_ffi_common.hpp"
#include "motor_vendors/hightorque/hightorque_controller.hpp"

using namespace kestrun;
using motor_vendor_hightorque::HightorqueController;
using motor_vendor_hightorque::HightorqueMotor;
using std::chrono::milliseconds;

namespace {

// Each handle command is forwarded as is to the HighTorque driver. Only set_can_timeout_ms is
// refused, so MIT, pos-vel, velocity and force-pos set-points all reach the motor.
class HightorqueCommands final : public MotorOf<HightorqueMotor> {
 public:
  using MotorOf::MotorOf;
  Status enable() override { return m().enable(); }
  Status disable() override { return m().disable(); }
  Status clear_error() override { return m().clear_error(); }
  Status set_zero_position() override { return m().set_zero_position(); }
  Status store_parameters() override { return m().store_parameters(); }
  // The timeout is ignored and the mode number is passed on unchecked, so any range check on it is
  // the driver's.
  Status ensure_mode(uint32_t mode, milliseconds) override { return m().ensure_control_mode(mode); }
  Status send_mit(float pos, float vel, float kp, float kd, float tau) override {
    return m().send_cmd_mit(pos, vel, kp, kd, tau);
  }
  Status send_pos_vel(float pos, float vlim) override { return m().send_cmd_pos_vel(pos, vlim); }
  Status send_vel(float vel) override { return m().send_cmd_vel(vel); }
  Status send_force_pos(float pos, float vlim, float ratio) override {
    return m().send_cmd_force_pos(pos, vlim, ratio);
  }
  // The wait is the vendor's fixed kStatusTimeout; callers cannot choose it through this
  // interface.
  Status request_feedback() override { return m().request_motor_feedback(motor_vendor_hightorque::kStatusTimeout); }
  // Reads the state the controller last stored rather than asking the motor, so the call never
  // waits on the bus.
  Result<std::optional<StateRecord>> state() override {
    const auto s = m().latest_state();
    // No feedback received yet is an empty result, not a failure, so a caller can tell "nothing
    // yet" apart from an error.
    if (!s) return std::nullopt;
    // The CAN id is the one carried in the received state. Status code and both temperatures are
    // filled with 0.
    return StateRecord{.can_id = s->motor_id,
                       .arbitration_id = s->arbitration_id,
                       .status_code = 0,
                       .pos = s->position,
                       .vel = s->velocity,
                       .torq = s->torque,
                       .t_mos = 0,
                       .t_rotor = 0};
  }
  Status set_can_timeout_ms(uint32_t) override { return refuse("set_can_timeout_ms is not supported for HighTorque"); }
};

// Opening this vendor's bus gives open_bus the classic SocketCAN constructor together with the
// commands class that wraps each motor.
const Vendor kHightorque{"HighTorque", [](const std::string& channel) {
                           return open_bus<HightorqueController, HightorqueCommands>(
                               &HightorqueController::new_socketcan, channel);
                         }};

}  // namespace

// Checks and binding are add_motor's; this export only names the vendor, so every add goes through
// the same path.
KESTRUN_EXPORT MotorHandle* motor_controller_add_hightorque_motor(MotorController* controller, uint16_t motor_id,
                                                                  uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, kHightorque);
}

// Expands to this vendor's typed parameter exports, reporting the given text in place of any
// parameter access.
KESTRUN_UNSUPPORTED_PARAMETERS(hightorque, "HighTorque parameter API not supported yet")
