// The library's objects behind the opaque C pointers, and the plumbing every export shares:
// the per-thread last error and the lock-then-dispatch helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_core/error.hpp"
#include "motor_core/guarded.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "motor_vendors/hightorque/hightorque_controller.hpp"
#include "kestrun.h"
#include "motor_vendors/myactuator/myactuator_controller.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"

namespace kestrun {

using motor_core::fail;
using motor_core::MotorError;
using motor_core::Result;
using motor_core::Status;

using motor_vendor_damiao::DamiaoController;
using motor_vendor_damiao::DamiaoMotor;
using motor_vendor_hexfellow::HexfellowController;
using motor_vendor_hexfellow::HexfellowMotor;
using motor_vendor_hightorque::HightorqueController;
using motor_vendor_hightorque::HightorqueMotor;
using motor_vendor_myactuator::MyActuatorController;
using motor_vendor_myactuator::MyActuatorMotor;
using motor_vendor_robstride::RobstrideController;
using motor_vendor_robstride::RobstrideMotor;

// A CAN controller before its first motor: only the channel is known, nothing is open yet.
struct Unbound {
  std::string channel;
};

// Unbound, then one vendor for good. The order is part of how the states are named in errors.
using ControllerInner = std::variant<Unbound, std::shared_ptr<DamiaoController>, std::shared_ptr<HexfellowController>,
                                     std::shared_ptr<MyActuatorController>, std::shared_ptr<RobstrideController>,
                                     std::shared_ptr<HightorqueController>>;

using HandleInner =
    std::variant<std::shared_ptr<DamiaoMotor>, std::shared_ptr<HexfellowMotor>, std::shared_ptr<MyActuatorMotor>,
                 std::shared_ptr<RobstrideMotor>, std::shared_ptr<HightorqueMotor>>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A vendor refusing an operation it does not offer: the text is all a C caller sees.
inline std::unexpected<MotorError> refuse(std::string text) { return fail(MotorError::unsupported(std::move(text))); }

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

}  // namespace kestrun

struct MotorController {
  explicit MotorController(kestrun::ControllerInner inner) : inner("controller", std::move(inner)) {}
  motor_core::Guarded<kestrun::ControllerInner> inner;
};

struct MotorHandle {
  explicit MotorHandle(kestrun::HandleInner inner) : inner("motor handle", std::move(inner)) {}
  motor_core::Guarded<kestrun::HandleInner> inner;
};

namespace kestrun {

// Takes the handle's lock for the whole call and runs `f` on the handle's state. The caller has
// already tested every pointer argument.
template <class F>
int32_t with_handle(MotorHandle* motor, F&& f) {
  auto g = motor->inner.lock();
  if (!g) return report(fail(g.error()));
  return report(std::forward<F>(f)(**g));
}

// As with_handle, with `f` overloaded on the vendor motor types.
template <class F>
int32_t with_motor(MotorHandle* motor, F&& f) {
  return with_handle(
      motor, [&](HandleInner& inner) -> Status { return std::visit([&](auto& m) -> Status { return f(*m); }, inner); });
}

}  // namespace kestrun
