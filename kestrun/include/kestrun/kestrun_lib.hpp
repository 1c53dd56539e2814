// The library's objects behind the opaque C pointers, and the plumbing every export shares: the
// per-thread last error, C string arguments and the lock-then-dispatch helpers. Nothing here knows
// a vendor: each vendor's commands are in vendors/<vendor>.cpp, behind the interfaces of
// vendor.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun.h"
#include "kestrun/vendor.hpp"
#include "motor_core/error.hpp"
#include "motor_core/guarded.hpp"

#define KESTRUN_EXPORT extern "C" KESTRUN_API

namespace kestrun {

// Records a failure text for the calling thread. NUL bytes become spaces so that the whole text
// stays visible through the C string.
void set_last_error(std::string_view text);

// -1 with the text recorded; the shape of every failed integer-returning export.
inline int32_t fail_with(std::string_view text) {
  set_last_error(text);
  return -1;
}

inline int32_t report(const Status& s) {
  if (s) return 0;
  return fail_with(s.error().text());
}

// An owned copy of a C string argument, or the text naming what is wrong with it.
Result<std::string> parse_cstr(const char* s, std::string_view name);

// A CAN controller: only the channel until its first motor, then bound to that motor's vendor for
// good (or bound from the start, for a transport only one vendor has).
struct ControllerState {
  std::string channel;
  const Vendor* vendor = nullptr;  // nullptr while unbound
  std::unique_ptr<VendorBus> bus;
};

}  // namespace kestrun

struct MotorController {
  explicit MotorController(kestrun::ControllerState state) : inner("controller", std::move(state)) {}
  motor_core::Guarded<kestrun::ControllerState> inner;
};

// The C interface's opaque handle types are completed in the global namespace, where kestrun.h
// declares them. The server has a MotorHandle of its own, tessiva::session::MotorHandle (the
// session's bound motor); the two share the name and nothing else, and never meet in one program.
struct MotorHandle {
  explicit MotorHandle(std::unique_ptr<kestrun::VendorMotor> motor) : inner("motor handle", std::move(motor)) {}
  motor_core::Guarded<std::unique_ptr<kestrun::VendorMotor>> inner;
};

namespace kestrun {

// Takes the handle's lock for the whole call and runs `f` on the handle's motor. The caller has
// already tested every pointer argument.
template <class F>
int32_t with_handle(MotorHandle* motor, F&& f) {
  auto g = motor->inner.lock();
  if (!g) return report(fail(g.error()));
  return report(std::forward<F>(f)(***g));
}

// A new controller already bound to `vendor`, or nullptr with the last error set.
MotorController* new_bound_controller(const Vendor& vendor, Result<std::unique_ptr<VendorBus>> bus);

// The body of every motor_controller_add_<vendor>_motor: binds an unbound controller to `vendor`
// by opening the vendor's transport on the remembered channel (a failed open leaves it unbound,
// so a later add can try again once the interface exists), then adds the motor.
MotorHandle* add_motor(MotorController* controller, uint16_t motor_id, uint16_t feedback_id, const char* model,
                       const Vendor& vendor);

// The motor behind a handle as vendor M's own driver type, for the exports only one vendor has;
// `refusal` is the text when it holds another vendor's motor.
template <class M, class F>
int32_t with_vendor_motor(MotorHandle* motor, std::string_view refusal, F&& f) {
  return with_handle(motor, [&](VendorMotor& h) -> Status {
    M* m = motor_as<M>(h);
    if (!m) return refuse(std::string(refusal));
    return std::forward<F>(f)(*m);
  });
}

}  // namespace kestrun
