// MyActuator motors through the C interface: their handle commands, in radians outside and
// degrees on the wire. Their parameters are not reachable through the library.
#include <chrono>

#include "kestrun/kestrun_lib.hpp"
#include "kestrun/kestrun_param_ffi_common.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"

using namespace kestrun;
using motor_vendor_myactuator::DegreeFactor;
using motor_vendor_myactuator::MyActuatorController;
using motor_vendor_myactuator::MyActuatorMotor;
using std::chrono::milliseconds;

namespace {

// Maps the generic handle onto MyActuator commands. Enable releases the brake, disable shuts the
// motor down and clear_error sends a stop, so none of them is a literal enable or fault reset.
class MyActuatorCommands final : public MotorOf<MyActuatorMotor> {
 public:
  using MotorOf::MotorOf;
  // Enabling means releasing the brake; no separate enable frame is sent.
  Status enable() override { return m().release_brake(); }
  // Disabling is the motor's shutdown command.
  Status disable() override { return m().shutdown_motor(); }
  // A fault is cleared by sending a stop; there is no dedicated clear command here.
  Status clear_error() override { return m().stop_motor(); }
  Status set_zero_position() override { return refuse("set_zero_position is not supported for MyActuator"); }
  Status store_parameters() override { return refuse("store_parameters is not supported for MyActuator"); }
  // Each MyActuator set-point command selects its own mode; there is nothing to send.
  Status ensure_mode(uint32_t mode, milliseconds) override {
    // Only 1 to 3 are accepted. For example, 0 or 4 is refused, while 2 succeeds without any frame
    // being sent.
    if (mode < 1 || mode > 3) return refuse("MyActuator mode must be 1(CURRENT) / 2(POSITION) / 3(VELOCITY)");
    return {};
  }
  Status send_mit(float, float, float, float, float) override {
    // MIT gains have no equivalent in this drive's set-point commands, so the call is refused.
    return refuse("send_mit is not supported for MyActuator; use pos-vel or vel");
  }
  Status send_pos_vel(float pos, float vlim) override {
    // The position arrives in radians and the velocity limit goes with it. DegreeFactor::Library
    // selects how the driver scales radians into the degrees sent on the wire.
    return m().send_position_absolute_setpoint_rad(pos, vlim, DegreeFactor::Library);
  }
  // Velocity in radians per second, scaled the same way as positions.
  Status send_vel(float vel) override { return m().send_velocity_setpoint_rad(vel, DegreeFactor::Library); }
  Status send_force_pos(float, float, float) override {
    return refuse("send_force_pos is not supported for MyActuator");
  }
  // Asks the motor for a status frame; the answer is stored later and read back through state().
  Status request_feedback() override { return m().request_status(); }
  Result<std::optional<StateRecord>> state() override {
    // The state last stored by the controller; the motor is not asked again here.
    const auto s = m().latest_state();
    // Before any status has arrived the result is empty rather than a failure.
    if (!s) return std::nullopt;
    // The CAN id is the handle's motor id cast to one byte, so only its low byte is kept: 0x141
    // becomes 0x41. The status code carries the reply's command byte and torq holds the current.
    return StateRecord{.can_id = static_cast<uint8_t>(m().motor_id()),
                       .arbitration_id = s->arbitration_id,
                       .status_code = s->command,
                       .pos = s->angle_rad(),
                       .vel = s->speed_rad_s(),
                       .torq = s->current,
                       .t_mos = static_cast<float>(s->temperature),
                       .t_rotor = 0};
  }
  // MyActuator has no CAN timeout setting reachable from here, so the call is refused.
  Status set_can_timeout_ms(uint32_t) override { return refuse("set_can_timeout_ms is not supported for MyActuator"); }
};

const Vendor kMyActuator{"MyActuator", [](const std::string& channel) {
                           return open_bus<MyActuatorController, MyActuatorCommands>(
                               &MyActuatorController::new_socketcan, channel);
                         }};

}  // namespace

KESTRUN_EXPORT MotorHandle* motor_controller_add_myactuator_motor(MotorController* controller, uint16_t motor_id,
                                                                  uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, kMyActuator);
}

KESTRUN_UNSUPPORTED_PARAMETERS(myactuator, "MyActuator parameter API not supported yet")
