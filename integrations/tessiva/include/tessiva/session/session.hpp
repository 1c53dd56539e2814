// The per-connection session: the target it works on, the controller it has opened for that
// target, the motor bound to it and the active command the tick re-sends.
//
// Lifecycle: a session starts in standby (no controller). The first op that needs hardware calls
// ensure_connected, which opens the target's bus through the vendor's adapter and binds the
// target motor. disconnect (close_bus, set_target, the end of the connection, a scan that needs
// the bus) drops the motor and closes the bus without disabling the motors; shutdown leaves the
// shut-down controller in place until then.
//
// Threads: a session belongs to one connection and is touched only by that connection's thread
// (its ops and its ticks). The controller it holds runs its own polling thread, which fills the
// motors' caches under the drivers' own locks; the session itself takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/motion_command.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/session/handles.hpp"
#include "motor_core/bus.hpp"

namespace tessiva::session {

inline Vendor vendor_of(const ControllerHandle& c) { return c.vendor(); }
inline Vendor vendor_of(const MotorHandle& m) { return m.vendor(); }

// The continuous motion command the tick re-sends (protocol/motion_command.hpp).
using protocol::ActiveCommand;
using protocol::ForcePosCommand;
using protocol::MitCommand;
using protocol::PosVelCommand;
using protocol::VelCommand;

class SessionCtx {
 public:
  explicit SessionCtx(Target target) : target(std::move(target)) {}

  Target target;
  std::optional<ControllerHandle> controller;
  std::optional<MotorHandle> motor;
  std::optional<ActiveCommand> active;

  // Empty, "*", "all" or "auto" after trimming and ASCII lower-casing: no single motor.
  static bool model_is_auto(std::string_view model);

  // Vendor of the open controller; none in standby.
  std::optional<Vendor> controller_vendor() const;
  bool has_motor() const { return motor.has_value(); }
  bool has_active() const { return active.has_value(); }
  void clear_active() { active.reset(); }

  // Clears the active command, drops the motor, closes the bus without disabling the motors.
  // Never fails.
  void disconnect();

  // Opens the target's bus and binds its motor when no controller is open (the vendor adapter's
  // connect); a no-op while one is open.
  std::expected<void, std::string> ensure_connected();

  // Controller-wide commands on the open controller; nothing to do in standby.
  motor_core::Status enable_all(bool enable);
  motor_core::Status poll_feedback_once();
  motor_core::Status shutdown();

  // Typed access to the open controller / bound motor of one vendor; nullptr when not that one.
  template <class T>
  T* controller_as() {
    return controller ? controller->get<T>() : nullptr;
  }
  template <class T>
  T* motor_as() {
    return motor ? motor->get<T>() : nullptr;
  }

  // Tick work, through the bound motor's vendor adapter. Each may wait on the bus.
  // Re-sends the active command (nothing when none is set).
  std::expected<void, std::string> apply_active();
  // The state snapshot; needs a controller and a motor of the same vendor.
  std::expected<Json, std::string> build_state_snapshot();
  // Reads `ids` one after the other (registers or parameters, as the vendor has them); each read waits
  // up to `timeout_ms`, at least 1 ms and at most kMaxOpWaitMs (the stream itself holds it to 1 s).
  std::expected<Json, std::string> build_param_snapshot(std::span<const std::uint16_t> ids, std::uint64_t timeout_ms);
  // The push type of those snapshots: the bound motor's vendor's own, else "motor_params".
  std::string_view param_push_type() const;
};

// ---- for the vendors' folders: the session's handles as their own types ----------------------

// The session's bound motor of type M; valid only while the motor is that vendor's.
template <class M>
M& bound_motor(SessionCtx& s) {
  return **s.motor_as<std::shared_ptr<M>>();
}

// The session's open controller of type C, or nullptr when it is another vendor's or none.
template <class C>
C* session_controller(SessionCtx& s) {
  auto* c = s.controller_as<std::shared_ptr<C>>();
  return c != nullptr ? c->get() : nullptr;
}

// For a vendor whose new controller is kept only when the target motor could be added to it:
// otherwise it is dropped (closing its bus) and the session stays in standby.
template <class C>
Done bind_or_drop(SessionCtx& s, std::shared_ptr<C> controller, std::uint16_t feedback_id) {
  auto m = controller->add_motor(s.target.motor_id, feedback_id, s.target.model);
  if (!m) return Failure("add motor failed: " + m.error().text());
  s.controller = ControllerHandle(std::move(controller));
  s.motor = MotorHandle(std::move(*m));
  return {};
}

}  // namespace tessiva::session
