// The C interface: version, capabilities, last error, controllers, adding motors and the
// motor-handle commands. The typed parameter accessors are in kestrun_param_ffi_common.cpp.
//
// Every export is noexcept: nothing here throws on purpose, and the few things that can (memory
// exhaustion, a polling thread that cannot be started) must end the process rather than unwind
// into C frames, which is what an exception leaving a noexcept function does (std::terminate).
#include "kestrun/kestrun_lib.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>

#include "kestrun.h"
#include "motor_vendors/robstride/robstride_registers.hpp"
#include "motor_core/text.hpp"
#include "motor_core/units.hpp"
#include "quillomarin/version.hpp"

using namespace kestrun;
using std::chrono::milliseconds;

#define KESTRUN_EXPORT extern "C" KESTRUN_API

static_assert(sizeof(MotorState) == 36 && alignof(MotorState) == 4, "MotorState crosses the C interface");
static_assert(offsetof(MotorState, can_id) == 4 && offsetof(MotorState, arbitration_id) == 8 &&
                  offsetof(MotorState, status_code) == 12 && offsetof(MotorState, pos) == 16 &&
                  offsetof(MotorState, t_rotor) == 32,
              "MotorState field offsets are fixed");

namespace kestrun {
namespace {

constexpr const char* kVersion = quillomarin::kVersion;

using motor_core::kRadPerDeg;
using motor_core::kTwoPi;
// The library's MyActuator commands use 57.295776 degrees per radian, as its interface documents;
// that is one float step below the 57.29578 of the server and the core.
constexpr float kDegPerRad = 57.295776f;

// ---- last error ----

// The text lives in a thread_local object; the flag (trivially destructible, so it outlives the
// object during thread exit) keeps a call from a thread's exit handlers away from the destroyed
// string.
thread_local bool t_last_error_gone = false;
struct LastError {
  std::string text{"ok"};
  ~LastError() { t_last_error_gone = true; }
};
thread_local LastError t_last_error;

constexpr const char* kLastErrorGone = "last error unavailable: thread is exiting";

// ---- C strings ----

// An owned copy of a C string argument, or the text naming what is wrong with it.
Result<std::string> parse_cstr(const char* s, std::string_view name) {
  if (!s) return fail(MotorError::invalid_argument(std::string(name) + " is null"));
  std::string_view view(s);
  if (!motor_core::is_valid_utf8(view))
    return fail(MotorError::invalid_argument(std::string(name) + " must be valid UTF-8"));
  return std::string(view);
}

// ---- capabilities ----

constexpr std::string_view kCapabilitiesTemplate = R"({
  "schema": 1,
  "abi": {
    "name": "kestrun",
    "version": "__QUILLOMARIN_VERSION__"
  },
  "transports": ["socketcan", "socketcanfd", "dm-serial"],
  "vendors": ["damiao", "robstride", "myactuator", "hexfellow", "hightorque"],
  "features": {
    "state_cache": true,
    "controller_lifecycle": ["shutdown", "close_bus", "poll_feedback_once", "enable_all", "disable_all"],
    "control_modes": ["mit", "pos-vel", "vel", "force-pos", "robstride-pos-vel-pp", "robstride-pos-vel-csp"],
    "damiao": ["dm-serial", "register_u32", "register_f32", "param_u32", "param_f32", "set_can_timeout_ms"],
    "robstride": ["ping", "ping_host_id", "fault_report", "active_report", "device_id", "param_i8", "param_u8", "param_u16", "param_u32", "param_f32", "param_f32_host_id", "pos_vel_pp", "pos_vel_csp"],
    "myactuator": ["param_i8", "param_u8", "param_u16", "param_u32", "param_f32"],
    "hexfellow": ["socketcanfd", "mit", "pos_vel"],
    "hightorque": ["mit", "vel", "param_i8", "param_u8", "param_u16", "param_u32", "param_f32"]
  }
})";

std::string build_capabilities() {
  constexpr std::string_view kPlaceholder = "__QUILLOMARIN_VERSION__";
  std::string out(kCapabilitiesTemplate);
  for (std::size_t at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at))
    out.replace(at, kPlaceholder.size(), kVersion);
  return out;
}

// ---- controllers ----

const char* bound_vendor_name(const ControllerInner& inner) {
  return std::visit(Overloaded{
                        [](const Unbound&) { return "nothing"; },
                        [](const std::shared_ptr<DamiaoController>&) { return "Damiao"; },
                        [](const std::shared_ptr<HexfellowController>&) { return "Hexfellow"; },
                        [](const std::shared_ptr<MyActuatorController>&) { return "MyActuator"; },
                        [](const std::shared_ptr<RobstrideController>&) { return "RobStride"; },
                        [](const std::shared_ptr<HightorqueController>&) { return "HighTorque"; },
                    },
                    inner);
}

// Binds an Unbound controller to vendor C by opening C's transport on the remembered channel, or
// hands back the vendor controller it is already bound to. A failed open leaves it Unbound, so a
// later add can try again once the interface exists.
template <class C, class Open>
Result<std::shared_ptr<C>> ensure_controller(ControllerInner& inner, Open open) {
  if (auto* bound = std::get_if<std::shared_ptr<C>>(&inner)) return *bound;
  auto* unbound = std::get_if<Unbound>(&inner);
  if (!unbound)
    return fail(MotorError::invalid_argument(std::string("controller already bound to ") + bound_vendor_name(inner) +
                                             "; use a separate controller"));
  Result<std::shared_ptr<C>> opened = open(unbound->channel);
  if (!opened) return fail(opened.error());
  inner = *opened;
  return opened;
}

Result<std::shared_ptr<DamiaoController>> ensure_damiao_controller(ControllerInner& inner) {
  return ensure_controller<DamiaoController>(inner, &DamiaoController::new_socketcan);
}
// HexFellow drives only speak CAN FD, whichever constructor name made the controller.
Result<std::shared_ptr<HexfellowController>> ensure_hexfellow_controller(ControllerInner& inner) {
  return ensure_controller<HexfellowController>(inner, &HexfellowController::new_socketcanfd);
}
Result<std::shared_ptr<MyActuatorController>> ensure_myactuator_controller(ControllerInner& inner) {
  return ensure_controller<MyActuatorController>(inner, &MyActuatorController::new_socketcan);
}
Result<std::shared_ptr<RobstrideController>> ensure_robstride_controller(ControllerInner& inner) {
  return ensure_controller<RobstrideController>(inner, &RobstrideController::new_socketcan);
}
Result<std::shared_ptr<HightorqueController>> ensure_hightorque_controller(ControllerInner& inner) {
  return ensure_controller<HightorqueController>(inner, &HightorqueController::new_socketcan);
}

template <class Ensure>
MotorHandle* add_motor(MotorController* controller, uint16_t motor_id, uint16_t feedback_id, const char* model,
                       Ensure ensure) {
  if (!controller) {
    set_last_error("controller is null");
    return nullptr;
  }
  auto model_text = parse_cstr(model, "model");
  if (!model_text) {
    set_last_error(model_text.error().text());
    return nullptr;
  }
  auto g = controller->inner.lock();
  if (!g) {
    set_last_error(g.error().text());
    return nullptr;
  }
  auto vendor = ensure(**g);
  if (!vendor) {
    set_last_error(vendor.error().text());
    return nullptr;
  }
  auto motor = (*vendor)->add_motor(motor_id, feedback_id, *model_text);
  if (!motor) {
    set_last_error(motor.error().text());
    return nullptr;
  }
  return new MotorHandle(HandleInner(std::move(*motor)));
}

// Runs a whole-controller operation on a bound controller.
template <class Op>
int32_t with_bound_controller(MotorController* controller, Op op) {
  if (!controller) return fail_with("controller is null");
  auto g = controller->inner.lock();
  if (!g) return report(fail(g.error()));
  return report(std::visit(Overloaded{
                               [](Unbound&) -> Status {
                                 return fail(MotorError::invalid_argument(
                                     "controller has no motor; add a motor before calling this operation"));
                               },
                               [&](auto& vendor) -> Status { return op(*vendor); },
                           },
                           **g));
}

// ---- handle commands ----

// The mode numbers of this interface to a RobStride run mode.
std::optional<int8_t> robstride_run_mode(uint32_t mode) {
  switch (mode) {
    case 1:
      return 0;  // MIT
    case 2:
      return 1;  // profile position
    case 3:
      return 2;  // velocity
    case 5:
      return 5;  // cyclic synchronous position
    default:
      return std::nullopt;
  }
}

void write_state(MotorState* out, uint8_t can_id, uint32_t arbitration_id, uint8_t status_code, float pos, float vel,
                 float torq, float t_mos, float t_rotor) {
  // Field by field: the padding is the caller's and is left as it was.
  out->has_value = 1;
  out->can_id = can_id;
  out->arbitration_id = arbitration_id;
  out->status_code = status_code;
  out->pos = pos;
  out->vel = vel;
  out->torq = torq;
  out->t_mos = t_mos;
  out->t_rotor = t_rotor;
}

void write_empty_state(MotorState* out) {
  write_state(out, 0, 0, 0, 0, 0, 0, 0, 0);
  out->has_value = 0;
}

Status robstride_only(std::string_view export_name) {
  return refuse(std::string(export_name) + " requires a RobStride motor");
}

template <class F>
int32_t with_robstride(MotorHandle* motor, std::string_view export_name, F&& f) {
  return with_motor(motor, Overloaded{
                               [&](RobstrideMotor& m) -> Status { return f(m); },
                               [&](auto&) -> Status { return robstride_only(export_name); },
                           });
}

template <class F>
int32_t with_damiao_register(MotorHandle* motor, const char* refusal, F&& f) {
  return with_motor(motor, Overloaded{
                               [&](DamiaoMotor& m) -> Status { return f(m); },
                               [&](auto&) -> Status { return refuse(refusal); },
                           });
}

constexpr const char* kRegisterReadRefusal = "Damiao register read is only available for Damiao motors";
constexpr const char* kRegisterWriteRefusal = "Damiao register write is only available for Damiao motors";

}  // namespace

void set_last_error(std::string_view text) {
  if (t_last_error_gone) return;
  std::string copy(text);
  for (char& c : copy)
    if (c == '\0') c = ' ';
  t_last_error.text = std::move(copy);
}

}  // namespace kestrun

// ======================================================================== library

KESTRUN_EXPORT const char* kestrun_version(void) noexcept { return kVersion; }

KESTRUN_EXPORT const char* kestrun_capabilities_json(void) noexcept {
  // Built once under the language's thread-safe static initialisation; never freed.
  static const std::string* const text = new std::string(build_capabilities());
  return text->c_str();
}

KESTRUN_EXPORT const char* motor_last_error_message(void) noexcept {
  if (t_last_error_gone) return kLastErrorGone;
  return t_last_error.text.c_str();
}

// ======================================================================== controllers

KESTRUN_EXPORT MotorController* motor_controller_new_socketcan(const char* channel) noexcept {
  auto name = parse_cstr(channel, "channel");
  if (!name) {
    set_last_error(name.error().text());
    return nullptr;
  }
  // Nothing is opened yet: the first motor's vendor decides between classic CAN and CAN FD.
  return new MotorController(ControllerInner(Unbound{std::move(*name)}));
}

// The same function under a second name: the transport follows the vendor, not the name.
KESTRUN_EXPORT MotorController* motor_controller_new_socketcanfd(const char* channel) noexcept
    __attribute__((alias("motor_controller_new_socketcan")));

KESTRUN_EXPORT MotorController* motor_controller_new_dm_serial(const char* serial_port, uint32_t baud) noexcept {
  auto path = parse_cstr(serial_port, "serial_port");
  if (!path) {
    set_last_error(path.error().text());
    return nullptr;
  }
  auto ctl = DamiaoController::new_dm_serial(*path, baud);
  if (!ctl) {
    set_last_error(ctl.error().text());
    return nullptr;
  }
  return new MotorController(ControllerInner(std::move(*ctl)));
}

KESTRUN_EXPORT void motor_controller_free(MotorController* controller) noexcept {
  // Destroying the vendor controller stops and joins its polling thread; nothing is sent. Motors
  // that live handles still hold keep the shared bus alive.
  delete controller;
}

KESTRUN_EXPORT int32_t motor_controller_close_bus(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](auto& c) { return c.close_bus(); });
}

KESTRUN_EXPORT int32_t motor_controller_shutdown(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](auto& c) { return c.shutdown(); });
}

KESTRUN_EXPORT int32_t motor_controller_enable_all(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](auto& c) { return c.enable_all(); });
}

KESTRUN_EXPORT int32_t motor_controller_disable_all(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](auto& c) { return c.disable_all(); });
}

KESTRUN_EXPORT int32_t motor_controller_poll_feedback_once(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](auto& c) { return c.poll_feedback_once(); });
}

// ======================================================================== adding motors

KESTRUN_EXPORT MotorHandle* motor_controller_add_damiao_motor(MotorController* controller, uint16_t motor_id,
                                                              uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, ensure_damiao_controller);
}

KESTRUN_EXPORT MotorHandle* motor_controller_add_hexfellow_motor(MotorController* controller, uint16_t motor_id,
                                                                 uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, ensure_hexfellow_controller);
}

KESTRUN_EXPORT MotorHandle* motor_controller_add_hightorque_motor(MotorController* controller, uint16_t motor_id,
                                                                  uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, ensure_hightorque_controller);
}

KESTRUN_EXPORT MotorHandle* motor_controller_add_myactuator_motor(MotorController* controller, uint16_t motor_id,
                                                                  uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, ensure_myactuator_controller);
}

KESTRUN_EXPORT MotorHandle* motor_controller_add_robstride_motor(MotorController* controller, uint16_t motor_id,
                                                                 uint16_t feedback_id, const char* model) noexcept {
  return add_motor(controller, motor_id, feedback_id, model, ensure_robstride_controller);
}

KESTRUN_EXPORT void motor_handle_free(MotorHandle* motor) noexcept {
  // Drops only this reference: the motor stays registered with its controller.
  delete motor;
}

// ======================================================================== handle commands

KESTRUN_EXPORT int32_t motor_handle_enable(MotorHandle* motor) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(motor, Overloaded{
                               [](DamiaoMotor& m) { return m.enable(); },
                               [](HexfellowMotor& m) { return m.enable_drive(milliseconds(200)); },
                               [](MyActuatorMotor& m) { return m.release_brake(); },
                               [](RobstrideMotor& m) { return m.enable(); },
                               [](HightorqueMotor& m) { return m.enable(); },
                           });
}

KESTRUN_EXPORT int32_t motor_handle_disable(MotorHandle* motor) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(motor, Overloaded{
                               [](DamiaoMotor& m) { return m.disable(); },
                               [](HexfellowMotor& m) { return m.disable_drive(milliseconds(200)); },
                               [](MyActuatorMotor& m) { return m.shutdown_motor(); },
                               [](RobstrideMotor& m) { return m.disable(); },
                               [](HightorqueMotor& m) { return m.disable(); },
                           });
}

KESTRUN_EXPORT int32_t motor_handle_clear_error(MotorHandle* motor) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(motor,
                    Overloaded{
                        [](DamiaoMotor& m) { return m.clear_error(); },
                        [](HexfellowMotor&) -> Status { return refuse("clear_error is not supported for Hexfellow"); },
                        [](MyActuatorMotor& m) { return m.stop_motor(); },
                        [](RobstrideMotor& m) { return m.clear_error(); },
                        [](HightorqueMotor& m) { return m.clear_error(); },
                    });
}

KESTRUN_EXPORT int32_t motor_handle_set_zero_position(MotorHandle* motor) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(
      motor, Overloaded{
                 [](DamiaoMotor& m) { return m.set_zero_position(); },
                 [](HexfellowMotor&) -> Status { return refuse("set_zero_position is not supported for Hexfellow"); },
                 [](MyActuatorMotor&) -> Status { return refuse("set_zero_position is not supported for MyActuator"); },
                 [](RobstrideMotor& m) { return m.set_zero_position(); },
                 [](HightorqueMotor& m) { return m.set_zero_position(); },
             });
}

KESTRUN_EXPORT int32_t motor_handle_store_parameters(MotorHandle* motor) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(
      motor, Overloaded{
                 [](DamiaoMotor& m) { return m.store_parameters(); },
                 [](HexfellowMotor&) -> Status { return refuse("store_parameters is not supported for Hexfellow"); },
                 [](MyActuatorMotor&) -> Status { return refuse("store_parameters is not supported for MyActuator"); },
                 [](RobstrideMotor& m) { return m.save_parameters(); },
                 [](HightorqueMotor& m) { return m.store_parameters(); },
             });
}

KESTRUN_EXPORT int32_t motor_handle_ensure_mode(MotorHandle* motor, uint32_t mode, uint32_t timeout_ms) noexcept {
  if (!motor) return fail_with("motor is null");
  const milliseconds timeout(timeout_ms);
  return with_motor(
      motor, Overloaded{
                 [&](DamiaoMotor& m) -> Status {
                   if (mode < 1 || mode > 4)
                     return refuse("Damiao mode must be 1(MIT) / 2(POS_VEL) / 3(VEL) / 4(FORCE_POS)");
                   return m.ensure_control_mode(static_cast<uint8_t>(mode), timeout);
                 },
                 [&](HexfellowMotor& m) -> Status {
                   // The drive's own modes of operation: 5 is its MIT mode, 1 profile position.
                   if (mode == 1) return m.ensure_mode_enabled(5, timeout);
                   if (mode == 2) return m.ensure_mode_enabled(1, timeout);
                   return refuse("Hexfellow mode must be 1(MIT) / 2(POS_VEL)");
                 },
                 [&](MyActuatorMotor&) -> Status {
                   // Each MyActuator set-point command selects its own mode; there is nothing to send.
                   if (mode < 1 || mode > 3)
                     return refuse("MyActuator mode must be 1(CURRENT) / 2(POSITION) / 3(VELOCITY)");
                   return {};
                 },
                 [&](RobstrideMotor& m) -> Status {
                   const auto run_mode = robstride_run_mode(mode);
                   if (!run_mode)
                     return refuse("RobStride mode must be 1(MIT) / 2(POSITION-PP) / 3(VELOCITY) / 5(POSITION-CSP)");
                   return m.ensure_control_mode(*run_mode, timeout);
                 },
                 [&](HightorqueMotor& m) { return m.ensure_control_mode(mode); },
             });
}

KESTRUN_EXPORT int32_t motor_handle_send_mit(MotorHandle* motor, float pos, float vel, float kp, float kd,
                                             float tau) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(motor, Overloaded{
                               [&](DamiaoMotor& m) { return m.send_cmd_mit(pos, vel, kp, kd, tau); },
                               [&](HexfellowMotor& m) {
                                 return m.command_mit(
                                     motor_vendor_hexfellow::HexfellowMitCommand::from_radians(pos, vel, kp, kd, tau),
                                     milliseconds(300));
                               },
                               [](MyActuatorMotor&) -> Status {
                                 return refuse("send_mit is not supported for MyActuator; use pos-vel or vel");
                               },
                               [&](RobstrideMotor& m) { return m.send_cmd_mit(pos, vel, kp, kd, tau); },
                               [&](HightorqueMotor& m) { return m.send_cmd_mit(pos, vel, kp, kd, tau); },
                           });
}

KESTRUN_EXPORT int32_t motor_handle_send_pos_vel(MotorHandle* motor, float pos, float vlim) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(
      motor,
      Overloaded{
          [&](DamiaoMotor& m) { return m.send_cmd_pos_vel(pos, vlim); },
          [&](HexfellowMotor& m) { return m.command_pos_vel(milliseconds(300), pos / kTwoPi, vlim / kTwoPi); },
          [&](MyActuatorMotor& m) { return m.send_position_absolute_setpoint(pos * kDegPerRad, vlim * kDegPerRad); },
          [&](RobstrideMotor& m) { return m.send_cmd_pos_vel(pos, vlim); },
          [&](HightorqueMotor& m) { return m.send_cmd_pos_vel(pos, vlim); },
      });
}

KESTRUN_EXPORT int32_t motor_handle_send_vel(MotorHandle* motor, float vel) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(motor, Overloaded{
                               [&](DamiaoMotor& m) { return m.send_cmd_vel(vel); },
                               [](HexfellowMotor&) -> Status {
                                 return refuse("send_vel is not supported for Hexfellow; use MIT or POS_VEL");
                               },
                               [&](MyActuatorMotor& m) { return m.send_velocity_setpoint(vel * kDegPerRad); },
                               // The run mode is left as it is: the caller chose it with ensure_mode.
                               [&](RobstrideMotor& m) { return m.set_velocity_target(vel); },
                               [&](HightorqueMotor& m) { return m.send_cmd_vel(vel); },
                           });
}

KESTRUN_EXPORT int32_t motor_handle_send_force_pos(MotorHandle* motor, float pos, float vlim, float ratio) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(
      motor, Overloaded{
                 [&](DamiaoMotor& m) { return m.send_cmd_force_pos(pos, vlim, ratio); },
                 [](HexfellowMotor&) -> Status { return refuse("send_force_pos is not supported for Hexfellow"); },
                 [](MyActuatorMotor&) -> Status { return refuse("send_force_pos is not supported for MyActuator"); },
                 [](RobstrideMotor&) -> Status { return refuse("send_force_pos is not supported for RobStride"); },
                 [&](HightorqueMotor& m) { return m.send_cmd_force_pos(pos, vlim, ratio); },
             });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_send_pos_vel_pp(MotorHandle* motor, float pos, float vel,
                                                              float acc) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_robstride(motor, "robstride_send_pos_vel_pp",
                        [&](RobstrideMotor& m) { return m.send_cmd_pos_vel_pp(pos, vel, acc); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_send_pos_vel_csp(MotorHandle* motor, float pos, float vel) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_robstride(motor, "robstride_send_pos_vel_csp",
                        [&](RobstrideMotor& m) { return m.send_cmd_pos_vel_csp(pos, vel); });
}

KESTRUN_EXPORT int32_t motor_handle_request_feedback(MotorHandle* motor) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(motor, Overloaded{
                               [](DamiaoMotor& m) { return m.request_motor_feedback(); },
                               [](HexfellowMotor& m) -> Status {
                                 auto r = m.query_status(milliseconds(300));
                                 if (!r) return fail(r.error());
                                 return {};
                               },
                               [](MyActuatorMotor& m) { return m.request_status(); },
                               // RobStride motors answer every command with a status frame.
                               [](RobstrideMotor&) -> Status { return {}; },
                               [](HightorqueMotor& m) { return m.request_motor_feedback(milliseconds(500)); },
                           });
}

KESTRUN_EXPORT int32_t motor_handle_get_state(MotorHandle* motor, MotorState* out_state) noexcept {
  if (!motor || !out_state) return fail_with("motor or out_state is null");
  return with_motor(motor, Overloaded{
                               [&](DamiaoMotor& m) -> Status {
                                 const auto s = m.latest_state();
                                 if (!s)
                                   write_empty_state(out_state);
                                 else
                                   write_state(out_state, s->can_id, s->arbitration_id, s->status_code, s->pos, s->vel,
                                               s->torq, s->t_mos, s->t_rotor);
                                 return {};
                               },
                               [&](HexfellowMotor& m) -> Status {
                                 // No cache: the drive is asked now, and a drive that does not answer fails the call.
                                 auto s = m.query_status(milliseconds(20));
                                 if (!s) return fail(s.error());
                                 write_state(out_state, static_cast<uint8_t>(m.motor_id()), 0,
                                             s->heartbeat_seen ? s->heartbeat_state : uint8_t{0}, s->position * kTwoPi,
                                             s->velocity * kTwoPi, static_cast<float>(s->torque) / 1000.0f, 0, 0);
                                 return {};
                               },
                               [&](MyActuatorMotor& m) -> Status {
                                 const auto s = m.latest_state();
                                 if (!s)
                                   write_empty_state(out_state);
                                 else
                                   write_state(out_state, static_cast<uint8_t>(m.motor_id()), s->arbitration_id,
                                               s->command, s->angle * kRadPerDeg, s->speed * kRadPerDeg, s->current,
                                               static_cast<float>(s->temperature), 0);
                                 return {};
                               },
                               [&](RobstrideMotor& m) -> Status {
                                 const auto s = m.latest_state();
                                 if (!s) {
                                   write_empty_state(out_state);
                                 } else {
                                   // Identifier bits 16..21 are the fault flags, undervoltage first.
                                   const auto flags = static_cast<uint8_t>((s->arbitration_id >> 16) & 0x3F);
                                   write_state(out_state, s->device_id, s->arbitration_id, flags, s->position,
                                               s->velocity, s->torque, s->temperature, 0);
                                 }
                                 return {};
                               },
                               [&](HightorqueMotor& m) -> Status {
                                 const auto s = m.latest_state();
                                 if (!s)
                                   write_empty_state(out_state);
                                 else
                                   write_state(out_state, s->motor_id, s->arbitration_id, 0, s->position, s->velocity,
                                               s->torque, 0, 0);
                                 return {};
                               },
                           });
}

KESTRUN_EXPORT int32_t motor_handle_set_can_timeout_ms(MotorHandle* motor, uint32_t timeout_ms) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_motor(
      motor,
      Overloaded{
          [&](DamiaoMotor& m) -> Status {
            if (auto r = m.set_can_timeout_ms(timeout_ms); !r) return fail(r.error());
            return {};
          },
          [](HexfellowMotor&) -> Status { return refuse("set_can_timeout_ms is not supported for Hexfellow"); },
          [](MyActuatorMotor&) -> Status { return refuse("set_can_timeout_ms is not supported for MyActuator"); },
          [&](RobstrideMotor& m) { return m.set_can_timeout_ms(timeout_ms); },
          [](HightorqueMotor&) -> Status { return refuse("set_can_timeout_ms is not supported for HighTorque"); },
      });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_ping(MotorHandle* motor, uint8_t* out_device_id,
                                                   uint8_t* out_responder_id) noexcept {
  if (!motor || !out_device_id || !out_responder_id) return fail_with("motor or output pointer is null");
  return with_robstride(motor, "robstride_ping", [&](RobstrideMotor& m) -> Status {
    auto r = m.ping(milliseconds(500));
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
    const auto report = m.latest_fault_report();
    *out_fault = report ? report->fault_raw : 0;
    *out_warning = report ? report->warning_raw : 0;
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_set_active_report(MotorHandle* motor, uint8_t enable) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_robstride(motor, "robstride_set_active_report",
                        [&](RobstrideMotor& m) { return m.set_active_report(enable != 0); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_set_device_id(MotorHandle* motor, uint8_t new_device_id) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_robstride(motor, "robstride_set_device_id",
                        [&](RobstrideMotor& m) { return m.set_device_id(new_device_id); });
}

// ======================================================================== registers

KESTRUN_EXPORT int32_t motor_handle_get_register_f32(MotorHandle* motor, uint8_t rid, uint32_t timeout_ms,
                                                     float* out_value) noexcept {
  if (!motor || !out_value) return fail_with("motor or out_value is null");
  return with_damiao_register(motor, kRegisterReadRefusal, [&](DamiaoMotor& m) -> Status {
    auto r = m.get_register_f32(rid, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    *out_value = *r;
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_get_register_u32(MotorHandle* motor, uint8_t rid, uint32_t timeout_ms,
                                                     uint32_t* out_value) noexcept {
  if (!motor || !out_value) return fail_with("motor or out_value is null");
  return with_damiao_register(motor, kRegisterReadRefusal, [&](DamiaoMotor& m) -> Status {
    auto r = m.get_register_u32(rid, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    *out_value = *r;
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_write_register_f32(MotorHandle* motor, uint8_t rid, float value) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_damiao_register(motor, kRegisterWriteRefusal,
                              [&](DamiaoMotor& m) { return m.write_register_f32(rid, value); });
}

KESTRUN_EXPORT int32_t motor_handle_write_register_u32(MotorHandle* motor, uint8_t rid, uint32_t value) noexcept {
  if (!motor) return fail_with("motor is null");
  return with_damiao_register(motor, kRegisterWriteRefusal,
                              [&](DamiaoMotor& m) { return m.write_register_u32(rid, value); });
}

KESTRUN_EXPORT int32_t motor_handle_robstride_get_param_f32_host_id(MotorHandle* motor, uint16_t param_id,
                                                                    uint16_t host_id, uint32_t timeout_ms,
                                                                    float* out_value) noexcept {
  if (!motor || !out_value) return fail_with("motor or output pointer is null");
  return with_robstride(motor, "robstride_get_param_f32_host_id", [&](RobstrideMotor& m) -> Status {
    auto r = m.get_parameter_with_host_id(param_id, host_id, milliseconds(timeout_ms));
    if (!r) return fail(r.error());
    const auto v = r->as_f32();
    if (!v) return fail(MotorError::protocol("parameter 0x" + motor_core::hex_upper(param_id, 4) + " is not f32"));
    *out_value = *v;
    return {};
  });
}
