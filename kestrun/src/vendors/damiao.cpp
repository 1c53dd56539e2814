// Damiao motors through the C interface: on SocketCAN or on the serial bridge, their handle
// commands, register access by id, and the parameter accessors (a Damiao parameter is a
// register: the parameter id is the register id).
#include <chrono>

#include "kestrun/kestrun_lib.hpp"
#include "kestrun/kestrun_param_ffi_common.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"

using namespace kestrun;
using motor_vendor_damiao::DamiaoController;
using motor_vendor_damiao::DamiaoMotor;
using std::chrono::milliseconds;

namespace {

namespace dm = motor_vendor_damiao;

// Adapts a DamiaoMotor to the generic command interface. Most overrides call the same-purpose
// motor method through m() and return its Status unchanged; only ensure_mode, state and
// set_can_timeout_ms do more.
class DamiaoCommands final : public MotorOf<DamiaoMotor> {
 public:
  using MotorOf::MotorOf;
  Status enable() override { return m().enable(); }
  Status disable() override { return m().disable(); }
  Status clear_error() override { return m().clear_error(); }
  Status set_zero_position() override { return m().set_zero_position(); }
  Status store_parameters() override { return m().store_parameters(); }
  // The interface's mode numbers are the motor's own CTRL_MODE values.
  Status ensure_mode(uint32_t mode, milliseconds timeout) override {
    // Mode numbers outside kCtrlModeMit..kCtrlModeForcePos are refused before the motor is
    // reached, so the uint8_t cast below only sees values inside that range.
    if (mode < dm::kCtrlModeMit || mode > dm::kCtrlModeForcePos)
      return refuse("Damiao mode must be 1(MIT) / 2(POS_VEL) / 3(VEL) / 4(FORCE_POS)");
    return m().ensure_control_mode(static_cast<uint8_t>(mode), timeout);
  }
  Status send_mit(float pos, float vel, float kp, float kd, float tau) override {
    return m().send_cmd_mit(pos, vel, kp, kd, tau);
  }
  Status send_pos_vel(float pos, float vlim) override { return m().send_cmd_pos_vel(pos, vlim); }
  Status send_vel(float vel) override { return m().send_cmd_vel(vel); }
  Status send_force_pos(float pos, float vlim, float ratio) override {
    return m().send_cmd_force_pos(pos, vlim, ratio);
  }
  Status request_feedback() override { return m().request_motor_feedback(); }
  // No feedback yet is not an error: an empty latest_state gives success holding nullopt, which
  // lets the caller tell nothing-received apart from a failure.
  Result<std::optional<StateRecord>> state() override {
    const auto s = m().latest_state();
    if (!s) return std::nullopt;
    return StateRecord{.can_id = s->can_id,
                       .arbitration_id = s->arbitration_id,
                       .status_code = s->status_code,
                       .pos = s->pos,
                       .vel = s->vel,
                       .torq = s->torq,
                       .t_mos = s->t_mos,
                       .t_rotor = s->t_rotor};
  }
  // The motor's call returns a Result whose value is dropped here; only success or its error is
  // passed on as a Status.
  Status set_can_timeout_ms(uint32_t timeout_ms) override {
    if (auto r = m().set_can_timeout_ms(timeout_ms); !r) return fail(r.error());
    return {};
  }
};

// Pairs the vendor name with an opener that builds a SocketCAN bus on a given channel from
// DamiaoController::new_socketcan and wraps its motors as DamiaoCommands.
const Vendor kDamiao{"Damiao", [](const std::string& channel) {
                       return open_bus<DamiaoController, DamiaoCommands>(&DamiaoController::new_socketcan, channel);
                     }};

// Texts handed to with_vendor_motor for a handle of another vendor; each is shared by the f32 and
// u32 forms.
constexpr const char* kRegisterReadRefusal = "Damiao register read is only available for Damiao motors";
constexpr const char* kRegisterWriteRefusal = "Damiao register write is only available for Damiao motors";

// The Damiao motor behind a handle for a parameter access, after the id check that comes first:
// an id above 255 gives the range text on any handle.
Result<DamiaoMotor*> parameter_motor(VendorMotor& handle, uint16_t param_id) {
  // The range test runs before the vendor test, which also makes the static_cast<uint8_t> in the
  // parameter exports exact: id 300 would otherwise become register 44.
  if (param_id > 255) return fail(MotorError::invalid_argument("Damiao parameter/register id must be in 0..=255"));
  auto* m = motor_as<DamiaoMotor>(handle);
  if (!m) return fail(MotorError::invalid_argument("Damiao parameter access requires a Damiao motor"));
  return m;
}

}  // namespace

// ======================================================================== controllers

KESTRUN_EXPORT MotorController* motor_controller_new_dm_serial(const char* serial_port, uint32_t baud) noexcept {
  // When parse_cstr fails, its error text is recorded and nullptr returned before any bus is
  // opened.
  auto path = parse_cstr(serial_port, "serial_port");
  if (!path) {
    set_last_error(path.error().text());
    return nullptr;
  }
  // The bus is opened here with the serial constructor, the parsed port and baud, and
  // new_bound_controller receives that outcome together with kDamiao.
  return new_bound_controller(kDamiao,
                              open_bus<DamiaoController, DamiaoCommands>(&DamiaoController::new_dm_serial, *path, baud));
}

KESTRUN_EXPORT MotorHandle* motor_controller_add_damiao_motor(MotorController* controller, uint16_t motor_id,
                                                              uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, kDamiao);
}

// ======================================================================== registers

KESTRUN_EXPORT int32_t motor_handle_get_register_f32(MotorHandle* motor, uint8_t rid, uint32_t timeout_ms,
                                                     float* out_value) noexcept {
  // Both pointers are tested before the lock; *out_value is written only after a successful read,
  // so on -1 it keeps whatever the caller left there.
  if (!motor || !out_value) return fail_with("motor or out_value is null");
  // kRegisterReadRefusal is the text given for a handle holding another vendor's motor.
  return with_vendor_motor<DamiaoMotor>(motor, kRegisterReadRefusal, [&](DamiaoMotor& m) -> Status {
    auto r = m.get_register_f32(rid, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    *out_value = *r;
    return {};
  });
}

// rid is already a uint8_t here, so unlike the parameter exports there is no range test: every
// value 0..255 reaches the motor.
KESTRUN_EXPORT int32_t motor_handle_get_register_u32(MotorHandle* motor, uint8_t rid, uint32_t timeout_ms,
                                                     uint32_t* out_value) noexcept {
  if (!motor || !out_value) return fail_with("motor or out_value is null");
  return with_vendor_motor<DamiaoMotor>(motor, kRegisterReadRefusal, [&](DamiaoMotor& m) -> Status {
    auto r = m.get_register_u32(rid, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    *out_value = *r;
    return {};
  });
}

// A write has no output pointer, so only motor is tested before the lock.
KESTRUN_EXPORT int32_t motor_handle_write_register_f32(MotorHandle* motor, uint8_t rid, float value) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_vendor_motor<DamiaoMotor>(motor, kRegisterWriteRefusal,
                                        [&](DamiaoMotor& m) { return m.write_register_f32(rid, value); });
}

KESTRUN_EXPORT int32_t motor_handle_write_register_u32(MotorHandle* motor, uint8_t rid, uint32_t value) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_vendor_motor<DamiaoMotor>(motor, kRegisterWriteRefusal,
                                        [&](DamiaoMotor& m) { return m.write_register_u32(rid, value); });
}

// ======================================================================== parameters

using kestrun::param_ffi::ffi_get;
using kestrun::param_ffi::ffi_run;

// The parameter forms take a uint16_t id and go through parameter_motor, so a wide id fails with
// invalid_argument instead of being truncated, and a handle of another vendor gets the parameter
// text rather than kRegisterReadRefusal.
KESTRUN_EXPORT int32_t motor_handle_damiao_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         float* out_value) noexcept {
  // The explicit Result<float> return type lets one lambda return both fail(...) and the register
  // read's result.
  return ffi_get(motor, out_value, [&](VendorMotor& h) -> Result<float> {
    auto m = parameter_motor(h, param_id);
    if (!m) return fail(m.error());
    return (*m)->get_register_f32(static_cast<uint8_t>(param_id), milliseconds(timeout_ms));
  });
}

// Same path as the f32 parameter read, through the u32 register read.
KESTRUN_EXPORT int32_t motor_handle_damiao_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint32_t* out_value) noexcept {
  return ffi_get(motor, out_value, [&](VendorMotor& h) -> Result<uint32_t> {
    auto m = parameter_motor(h, param_id);
    if (!m) return fail(m.error());
    return (*m)->get_register_u32(static_cast<uint8_t>(param_id), milliseconds(timeout_ms));
  });
}

KESTRUN_EXPORT int32_t motor_handle_damiao_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                           float value) noexcept {
  // Same order as the reads: id range first, then vendor, so a refused id sends nothing.
  return ffi_run(motor, [&](VendorMotor& h) -> Status {
    auto m = parameter_motor(h, param_id);
    if (!m) return fail(m.error());
    return (*m)->write_register_f32(static_cast<uint8_t>(param_id), value);
  });
}

// Same as the f32 parameter write, through the u32 register write.
KESTRUN_EXPORT int32_t motor_handle_damiao_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                           uint32_t value) noexcept {
  return ffi_run(motor, [&](VendorMotor& h) -> Status {
    auto m = parameter_motor(h, param_id);
    if (!m) return fail(m.error());
    return (*m)->write_register_u32(static_cast<uint8_t>(param_id), value);
  });
}
