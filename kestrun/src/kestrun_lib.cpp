// The C interface's plumbing: version, capabilities, last error, controllers, adding motors and
// the handle commands every vendor answers. Each vendor's side of them, and the exports only one
// vendor has, are in vendors/<vendor>.cpp; the typed parameter accessors' shared bodies are in
// kestrun_param_ffi_common.hpp.
//
// Every export is noexcept: nothing here throws on purpose, and the few things that can (memory
// exhaustion, a polling thread that cannot be started) must end the process rather than unwind
// into C frames, which is what an exception leaving a noexcept function does (std::terminate).
#include "kestrun/kestrun_lib.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

#include "kestrun/capabilities_json.hpp"
#include "kestrun.h"
#include "motor_core/text.hpp"
#include "quillomarin/version.hpp"

using namespace kestrun;
using std::chrono::milliseconds;

static_assert(sizeof(MotorState) == 36 && alignof(MotorState) == 4, "MotorState crosses the C interface");
static_assert(offsetof(MotorState, can_id) == 4 && offsetof(MotorState, arbitration_id) == 8 &&
                  offsetof(MotorState, status_code) == 12 && offsetof(MotorState, pos) == 16 &&
                  offsetof(MotorState, t_rotor) == 32,
              "MotorState field offsets are fixed");

namespace kestrun {
namespace {

constexpr const char* kVersion = quillomarin::kVersion;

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

// ---- capabilities ----

std::string build_capabilities() {
  constexpr std::string_view kPlaceholder = "__QUILLOMARIN_VERSION__";
  std::string out(capabilities_template());
  for (std::size_t at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at))
    out.replace(at, kPlaceholder.size(), kVersion);
  return out;
}

// ---- controllers ----

// Hands back the bus of `vendor`, opening it on the remembered channel when the controller is
// still unbound. A failed open leaves it unbound.
Result<VendorBus*> ensure_bound(ControllerState& state, const Vendor& vendor) {
  if (state.vendor == &vendor) return state.bus.get();
  if (state.vendor)
    return fail(MotorError::invalid_argument("controller already bound to " + std::string(state.vendor->name) +
                                             "; use a separate controller"));
  auto opened = vendor.open(state.channel);
  if (!opened) return fail(opened.error());
  state.bus = std::move(*opened);
  state.vendor = &vendor;
  return state.bus.get();
}

// Runs a whole-controller operation on a bound controller.
template <class Op>
int32_t with_bound_controller(MotorController* controller, Op op) {
  if (!controller) return fail_with("controller is null");
  auto g = controller->inner.lock();
  if (!g) return report(fail(g.error()));
  ControllerState& state = **g;
  if (!state.bus)
    return report(fail(
        MotorError::invalid_argument("controller has no motor; add a motor before calling this operation")));
  return report(op(*state.bus));
}

// Runs a handle command every vendor answers (with its own refusal where it has no such command).
template <class F>
int32_t with_motor(MotorHandle* motor, F&& f) {
  if (!motor) return fail_with("motor is null");
  return with_handle(motor, std::forward<F>(f));
}

void write_state(MotorState* out, const StateRecord& s) {
  // Field by field: the padding is the caller's and is left as it was.
  out->has_value = 1;
  out->can_id = s.can_id;
  out->arbitration_id = s.arbitration_id;
  out->status_code = s.status_code;
  out->pos = s.pos;
  out->vel = s.vel;
  out->torq = s.torq;
  out->t_mos = s.t_mos;
  out->t_rotor = s.t_rotor;
}

}  // namespace

void set_last_error(std::string_view text) {
  if (t_last_error_gone) return;
  std::string copy(text);
  for (char& c : copy)
    if (c == '\0') c = ' ';
  t_last_error.text = std::move(copy);
}

Result<std::string> parse_cstr(const char* s, std::string_view name) {
  if (!s) return fail(MotorError::invalid_argument(std::string(name) + " is null"));
  std::string_view view(s);
  if (!motor_core::is_valid_utf8(view))
    return fail(MotorError::invalid_argument(std::string(name) + " must be valid UTF-8"));
  return std::string(view);
}

MotorController* new_bound_controller(const Vendor& vendor, Result<std::unique_ptr<VendorBus>> bus) {
  if (!bus) {
    set_last_error(bus.error().text());
    return nullptr;
  }
  return new MotorController(ControllerState{.channel = {}, .vendor = &vendor, .bus = std::move(*bus)});
}

MotorHandle* add_motor(MotorController* controller, uint16_t motor_id, uint16_t feedback_id, const char* model,
                       const Vendor& vendor) {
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
  auto bus = ensure_bound(**g, vendor);
  if (!bus) {
    set_last_error(bus.error().text());
    return nullptr;
  }
  auto motor = (*bus)->add_motor(motor_id, feedback_id, *model_text);
  if (!motor) {
    set_last_error(motor.error().text());
    return nullptr;
  }
  return new MotorHandle(std::move(*motor));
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
  return new MotorController(ControllerState{.channel = std::move(*name), .vendor = nullptr, .bus = nullptr});
}

// The same function under a second name: the transport follows the vendor, not the name.
KESTRUN_EXPORT MotorController* motor_controller_new_socketcanfd(const char* channel) noexcept
    __attribute__((alias("motor_controller_new_socketcan")));

KESTRUN_EXPORT void motor_controller_free(MotorController* controller) noexcept {
  // Destroying the vendor controller stops and joins its polling thread; nothing is sent. Motors
  // that live handles still hold keep the shared bus alive.
  delete controller;
}

KESTRUN_EXPORT int32_t motor_controller_close_bus(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](VendorBus& c) { return c.close_bus(); });
}

KESTRUN_EXPORT int32_t motor_controller_shutdown(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](VendorBus& c) { return c.shutdown(); });
}

KESTRUN_EXPORT int32_t motor_controller_enable_all(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](VendorBus& c) { return c.enable_all(); });
}

KESTRUN_EXPORT int32_t motor_controller_disable_all(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](VendorBus& c) { return c.disable_all(); });
}

KESTRUN_EXPORT int32_t motor_controller_poll_feedback_once(MotorController* controller) noexcept {
  return with_bound_controller(controller, [](VendorBus& c) { return c.poll_feedback_once(); });
}

KESTRUN_EXPORT void motor_handle_free(MotorHandle* motor) noexcept {
  // Drops only this reference: the motor stays registered with its controller.
  delete motor;
}

// ======================================================================== handle commands

KESTRUN_EXPORT int32_t motor_handle_enable(MotorHandle* motor) noexcept {
  return with_motor(motor, [](VendorMotor& m) { return m.enable(); });
}

KESTRUN_EXPORT int32_t motor_handle_disable(MotorHandle* motor) noexcept {
  return with_motor(motor, [](VendorMotor& m) { return m.disable(); });
}

KESTRUN_EXPORT int32_t motor_handle_clear_error(MotorHandle* motor) noexcept {
  return with_motor(motor, [](VendorMotor& m) { return m.clear_error(); });
}

KESTRUN_EXPORT int32_t motor_handle_set_zero_position(MotorHandle* motor) noexcept {
  return with_motor(motor, [](VendorMotor& m) { return m.set_zero_position(); });
}

KESTRUN_EXPORT int32_t motor_handle_store_parameters(MotorHandle* motor) noexcept {
  return with_motor(motor, [](VendorMotor& m) { return m.store_parameters(); });
}

KESTRUN_EXPORT int32_t motor_handle_ensure_mode(MotorHandle* motor, uint32_t mode, uint32_t timeout_ms) noexcept {
  return with_motor(motor, [&](VendorMotor& m) { return m.ensure_mode(mode, milliseconds(timeout_ms)); });
}

KESTRUN_EXPORT int32_t motor_handle_send_mit(MotorHandle* motor, float pos, float vel, float kp, float kd,
                                             float tau) noexcept {
  return with_motor(motor, [&](VendorMotor& m) { return m.send_mit(pos, vel, kp, kd, tau); });
}

KESTRUN_EXPORT int32_t motor_handle_send_pos_vel(MotorHandle* motor, float pos, float vlim) noexcept {
  return with_motor(motor, [&](VendorMotor& m) { return m.send_pos_vel(pos, vlim); });
}

KESTRUN_EXPORT int32_t motor_handle_send_vel(MotorHandle* motor, float vel) noexcept {
  return with_motor(motor, [&](VendorMotor& m) { return m.send_vel(vel); });
}

KESTRUN_EXPORT int32_t motor_handle_send_force_pos(MotorHandle* motor, float pos, float vlim, float ratio) noexcept {
  return with_motor(motor, [&](VendorMotor& m) { return m.send_force_pos(pos, vlim, ratio); });
}

KESTRUN_EXPORT int32_t motor_handle_request_feedback(MotorHandle* motor) noexcept {
  return with_motor(motor, [](VendorMotor& m) { return m.request_feedback(); });
}

KESTRUN_EXPORT int32_t motor_handle_get_state(MotorHandle* motor, MotorState* out_state) noexcept {
  if (!motor || !out_state) return fail_with("motor or out_state is null");
  return with_handle(motor, [&](VendorMotor& m) -> Status {
    auto s = m.state();
    if (!s) return fail(s.error());
    if (*s) {
      write_state(out_state, **s);
    } else {
      write_state(out_state, StateRecord{});
      out_state->has_value = 0;
    }
    return {};
  });
}

KESTRUN_EXPORT int32_t motor_handle_set_can_timeout_ms(MotorHandle* motor, uint32_t timeout_ms) noexcept {
  return with_motor(motor, [&](VendorMotor& m) { return m.set_can_timeout_ms(timeout_ms); });
}
