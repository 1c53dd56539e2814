// The per-connection session: the target it works on, the controller it has opened for that
// target, the motor bound to it and the active command the tick re-sends. Touched only by its
// connection's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tessiva/json_text.hpp"
#include "tessiva/model.hpp"
#include "motor_core/bus.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"

namespace tessiva::session {

// HighTorque has no controller on the server: a bare classic SocketCAN bus, no pacing, no
// polling thread, read only by the raw-frame helpers.
struct HightorqueBus {
  motor_core::CanBusPtr bus;
};
struct HightorqueMotorId {
  std::uint16_t motor_id;
};

// One alternative per vendor, in Vendor order, so index() is the vendor.
using ControllerHandle =
    std::variant<std::shared_ptr<motor_vendor_damiao::DamiaoController>,
                 std::shared_ptr<motor_vendor_hexfellow::HexfellowController>, HightorqueBus,
                 std::shared_ptr<motor_vendor_myactuator::MyActuatorController>,
                 std::shared_ptr<motor_vendor_robstride::RobstrideController>>;
using MotorHandle =
    std::variant<std::shared_ptr<motor_vendor_damiao::DamiaoMotor>, std::shared_ptr<motor_vendor_hexfellow::HexfellowMotor>,
                 HightorqueMotorId, std::shared_ptr<motor_vendor_myactuator::MyActuatorMotor>,
                 std::shared_ptr<motor_vendor_robstride::RobstrideMotor>>;

inline Vendor vendor_of(const ControllerHandle& c) { return static_cast<Vendor>(c.index()); }
inline Vendor vendor_of(const MotorHandle& m) { return static_cast<Vendor>(m.index()); }

// The continuous motion command the tick re-sends; values as the client sent them.
struct MitCommand {
  float pos, vel, kp, kd, tau;
};
struct PosVelCommand {
  float pos, vlim;
};
struct VelCommand {
  float vel;
};
struct ForcePosCommand {
  float pos, vlim, ratio;
};
using ActiveCommand = std::variant<MitCommand, PosVelCommand, VelCommand, ForcePosCommand>;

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

  // Opens the target's bus and binds its motor when no controller is open (session::connect).
  std::expected<void, std::string> ensure_connected();

  // Typed access to the open controller / bound motor of one vendor; nullptr when not that one.
  template <class T>
  T* controller_as() {
    return controller ? std::get_if<T>(&*controller) : nullptr;
  }
  template <class T>
  T* motor_as() {
    return motor ? std::get_if<T>(&*motor) : nullptr;
  }

  // Tick work (session::runtime). Each runs on the connection's own thread.
  std::expected<void, std::string> apply_active();
  std::expected<Json, std::string> build_state_snapshot();
  std::expected<Json, std::string> build_param_snapshot(std::span<const std::uint16_t> ids, std::uint64_t timeout_ms);
};

}  // namespace tessiva::session
