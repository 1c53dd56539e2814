// RobStride motors through the C interface: their handle commands and the exports only they have
// (profile and cyclic position moves, ping, fault report, active report, device id, a parameter
// read under a chosen host id). The typed parameter accessors are in robstride_params.cpp.
#include <chrono>
#include <optional>

#include "kestrun/kestrun_lib.hpp"
#include "motor_core/text.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

using namespace kestrun;
using motor_vendor_robstride::RobstrideController;
using motor_vendor_robstride::RobstrideMotor;
using std::chrono::milliseconds;

namespace {

namespace rs = motor_vendor_robstride;

// The mode numbers of this interface to a RobStride run mode.
std::optional<int8_t> run_mode(uint32_t mode) {
  // Maps the interface's mode numbers onto RobStride run modes. Number 4 and anything above 5 fall
  // to the default; for example, mode 4 gives nullopt and ensure_mode refuses it.
  switch (mode) {
    case 1:
      return rs::kRunModeMit;
    case 2:
      return rs::kRunModeProfilePosition;
    case 3:
      return rs::kRunModeVelocity;
    case 5:
      return rs::kRunModeCyclicPosition;
    default:
      return std::nullopt;
  }
}

// Forwards each handle command to the RobStride driver. Run modes are translated by run_mode,
// feedback needs no request, and the CAN timeout is the one setting passed through.
class RobstrideCommands final : public MotorOf<RobstrideMotor> {
 public:
  using MotorOf::MotorOf;
  Status enable() override { return m().enable(); }
  Status disable() override { return m().disable(); }
  Status clear_error() override { return m().clear_error(); }
  Status set_zero_position() override { return m().set_zero_position(); }
  // The generic store maps to the driver's save_parameters.
  Status store_parameters() override { return m().save_parameters(); }
  Status ensure_mode(uint32_t mode, milliseconds timeout) override {
    // The mode number is translated before anything is sent, so a refused number never reaches the
    // bus.
    const auto rm = run_mode(mode);
    if (!rm) return refuse("RobStride mode must be 1(MIT) / 2(POSITION-PP) / 3(VELOCITY) / 5(POSITION-CSP)");
    // The driver switches the run mode and waits up to the caller's timeout.
    return m().ensure_control_mode(*rm, timeout);
  }
  Status send_mit(float pos, float vel, float kp, float kd, float tau) override {
    return m().send_cmd_mit(pos, vel, kp, kd, tau);
  }
  // Position with velocity limit, handed to the driver's pos-vel command.
  Status send_pos_vel(float pos, float vlim) override { return m().send_cmd_pos_vel(pos, vlim); }
  // The run mode is left as it is: the caller chose it with ensure_mode.
  Status send_vel(float vel) override { return m().set_velocity_target(vel); }
  // Refused before anything is sent; no RobStride command matches this set-point.
  Status send_force_pos(float, float, float) override {
    return refuse("send_force_pos is not supported for RobStride");
  }
  // RobStride motors answer every command with a status frame.
  Status request_feedback() override { return {}; }
  Result<std::optional<StateRecord>> state() override {
    // The state last stored from a status frame; nothing is asked of the motor here.
    const auto s = m().latest_state();
    // Until a first status frame is stored the result is empty, not a failure.
    if (!s) return std::nullopt;
    // The CAN id is the device id from the frame. The status code is the fault flags derived from
    // the stored state.
    return StateRecord{.can_id = s->device_id,
                       .arbitration_id = s->arbitration_id,
                       .status_code = rs::status_fault_flags(*s),
                       .pos = s->position,
                       .vel = s->velocity,
                       .torq = s->torque,
                       .t_mos = s->temperature,
                       .t_rotor = 0};
  }
  // The timeout in milliseconds is passed unchanged to the driver.
  Status set_can_timeout_ms(uint32_t timeout_ms) override { return m().set_can_timeout_ms(timeout_ms); }
};

const Vendor kRobstride{"RobStride", [](const std::string& channel) {
                          // Classic SocketCAN: the controller is made through new_socketcan and
                          // every motor is wrapped in RobstrideCommands.
                          return open_bus<RobstrideController, RobstrideCommands>(&RobstrideController::new_socketcan,
                                                                                  channel);
                        }};

// The RobStride-only exports on a handle holding another vendor's motor.
template <class F>
int32_t with_robstride(MotorHandle* motor, std::string_view export_name, F&& f) {
  // Runs f only when the handle holds a RobstrideMotor. Otherwise the failure text is built from
  // the export's name, e.g. "robstride_ping requires a RobStride motor".
  return with_vendor_motor<RobstrideMotor>(motor, std::string(export_name) + " requires a RobStride motor",
                                           std::forward<F>(f));
}

}  // namespace

KESTRUN_EXPORT MotorHandle* motor_controller_add_robstride_motor(MotorController* controller, uint16_t motor_id,
                                                                 uint16_t feedback_id, const char* model) noexcept {
  // The same add path as the other vendors, bound to the RobStride entry.
  return add_motor(controller, motor_id, feedback_id, model, kRobstride);
}

KESTRUN_EXPORT int32_t motor_handle_robstride_send_pos_vel_pp(MotorHandle* motor, float pos, float vel,
                                                              float acc) noexcept {
  // The null check comes before the vendor check, so a null handle always reports "motor is null".
  if (!motor) return fail_with("motor is null");
  // Profile-position move with velocity and acceleration. The run mode must already have been
  // chosen with ensure_mode, since nothing here switches it.
  return with_robstride(motor, "robstride_send_pos_vel_pp",
                        [&](RobstrideMotor& m) { return m.send_cmd_pos_vel_pp(pos, vel, acc); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_send_pos_vel_csp(MotorHandle* motor, float pos, float vel) noexcept {
  if (!motor) return fail_with("motor is null");
  // Cyclic-position move. As with the profile move, the run mode is left as it is.
  return with_robstride(motor, "robstride_send_pos_vel_csp",
                        [&](RobstrideMotor& m) { return m.send_cmd_pos_vel_csp(pos, vel); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_ping(MotorHandle* motor, uint8_t* out_device_id,
                                                   uint8_t* out_responder_id) noexcept {
  // All three pointers are checked before the motor is looked at, and one text covers each of
  // them.
  if (!motor || !out_device_id || !out_responder_id) return fail_with("motor or output pointer is null");
  return with_robstride(motor, "robstride_ping", [&](RobstrideMotor& m) -> Status {
    // Waits up to the vendor's fixed kPingTimeout for an answer.
    auto r = m.ping(rs::kPingTimeout);
    // On failure neither output is written, so the caller's values stay as they were.
    if (!r) return fail(r.error());
    *out_device_id = r->device_id;
    *out_responder_id = r->responder_id;
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_ping_host_id(MotorHandle* motor, uint16_t host_id, uint32_t timeout_ms,
                                                           uint8_t* out_device_id, uint8_t* out_responder_id) noexcept {
  if (!motor || !out_device_id || !out_responder_id) return fail_with("motor or output pointer is null");
  return with_robstride(motor, "robstride_ping_host_id", [&](RobstrideMotor& m) -> Status {
    // Pings as the given host id and waits the caller's timeout, converted to milliseconds.
    auto r = m.ping_with_host_id(host_id, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    *out_device_id = r->device_id;
    *out_responder_id = r->responder_id;
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_get_fault_report(MotorHandle* motor, uint32_t* out_fault,
                                                               uint32_t* out_warning) noexcept {
  if (!motor || !out_fault || !out_warning) return fail_with("motor or output pointer is null");
  return with_robstride(motor, "robstride_get_fault_report", [&](RobstrideMotor& m) -> Status {
    // Reads the last report the controller stored; no frame is sent to the motor.
    const auto report = m.latest_fault_report();
    *out_fault = report ? report->fault_raw : 0;
    *out_warning = report ? report->warning_raw : 0;
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_set_active_report(MotorHandle* motor, uint8_t enable) noexcept {
  if (!motor) return fail_with("motor is null");
  // Any nonzero byte turns active reporting on; only 0 turns it off.
  return with_robstride(motor, "robstride_set_active_report",
                        [&](RobstrideMotor& m) { return m.set_active_report(enable != 0); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_set_device_id(MotorHandle* motor, uint8_t new_device_id) noexcept {
  if (!motor) return fail_with("motor is null");
  // The new id is handed unchecked to the driver.
  return with_robstride(motor, "robstride_set_device_id",
                        [&](RobstrideMotor& m) { return m.set_device_id(new_device_id); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_get_param_f32_host_id(MotorHandle* motor, uint16_t param_id,
                                                                    uint16_t host_id, uint32_t timeout_ms,
                                                                    float* out_value) noexcept {
  // Both pointers are checked first, under one text.
  if (!motor || !out_value) return fail_with("motor or output pointer is null");
  return with_robstride(motor, "robstride_get_param_f32_host_id", [&](RobstrideMotor& m) -> Status {
    // Reads under the given host id with the caller's timeout, instead of the motor's usual host
    // id.
    auto r = m.get_parameter_with_host_id(param_id, host_id, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    const auto v = r->as_f32();
    // Only an f32 parameter is accepted, and the text names it in hex. For example, parameter
    // 0x7016 holding an integer gives "parameter 0x7016 is not f32".
    if (!v) return fail(MotorError::protocol("parameter 0x" + motor_core::hex_upper(param_id, 4) + " is not f32"));
    *out_value = *v;
    // The output is written only after the value has been read and found to be f32.
    return {};
  });
}
