// The generic vendor controller: a core controller plus a map of the vendor's own motor objects,
// so callers get the concrete motor type (with every vendor command) back from add_motor. Each
// vendor's controller derives from it and adds its own openers and add_motor.
//
// Lifecycle: built around an opened bus (make_controller) it starts nothing and sends nothing.
// The first add_motor starts the core's polling thread; enable_all, disable_all,
// poll_feedback_once, shutdown and close_bus are the core's, unchanged (controller.hpp describes
// what closing means and what a closed controller still does). Destroying it stops the polling
// thread without disabling motors or shutting the bus down; motors handed out keep the bus alive.
//
// Locks: "motors" guards the map and is taken alone, only to insert and to count, after the
// core has registered the motor. Everything else is the core's locking and the motors' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "motor_core/controller.hpp"

namespace motor_core {

template <class M>
class VendorController {
 public:
  using MotorPtr = std::shared_ptr<M>;

  explicit VendorController(CanBusPtr bus) : core_(std::move(bus)) {}

  // The builder gets the paced bus and returns Result<std::shared_ptr<M>>. The motor is
  // registered with the core first, so feedback can reach it before add_motor returns; when
  // "motors" is broken the error is returned but the core keeps routing to the motor.
  template <class F>
  Result<MotorPtr> add_motor_with(uint16_t motor_id, F&& build) {
    Result<MotorPtr> built = std::forward<F>(build)(core_.bus());
    if (!built) return fail(built.error());
    MotorPtr motor = std::move(*built);
    if (auto r = core_.add_device(motor); !r) return fail(r.error());
    auto g = motors_.lock();
    if (!g) return fail(g.error());
    (**g)[motor_id] = motor;
    return motor;
  }

  Result<std::size_t> motor_count() {
    auto g = motors_.lock();
    if (!g) return fail(g.error());
    return (*g)->size();
  }

  Status enable_all() { return core_.enable_all(); }
  Status disable_all() { return core_.disable_all(); }
  Status poll_feedback_once() { return core_.poll_feedback_once(); }
  Status shutdown() { return core_.shutdown(); }
  Status close_bus() { return core_.close_bus(); }

  CoreController& core() { return core_; }

 private:
  template <class>
  friend struct TestAccess;

  // Declared before the core so the core (and its polling thread) goes first on destruction.
  Guarded<std::map<uint16_t, MotorPtr>> motors_{"motors"};
  CoreController core_;
};

// Wraps a freshly opened bus in a new vendor controller `C`, or passes the open error on.
template <class C>
Result<std::shared_ptr<C>> make_controller(Result<CanBusPtr> bus) {
  if (!bus) return fail(bus.error());
  return std::make_shared<C>(std::move(*bus));
}

}  // namespace motor_core
