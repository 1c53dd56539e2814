// The motion family: "mit", "vel", "pos_vel" and "force_pos". Each op opens the session's bus if
// needed, puts the bound motor into the right control mode where the vendor needs one, sends the
// command once and, when asked, leaves it as the active command that the tick re-sends.
#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>

#include "tessiva/vendors/hightorque_ws.hpp"
#include "tessiva/router/handlers/control_fields.hpp"
#include "tessiva/router/handlers/control_ops.hpp"
#include "tessiva/router/handlers/families.hpp"
#include "motor_core/units.hpp"

namespace tessiva::router::handlers {

namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;
using Err = std::unexpected<std::string>;

namespace dm = motor_vendor_damiao;
namespace hf = motor_vendor_hexfellow;
namespace ma = motor_vendor_myactuator;
namespace rs = motor_vendor_robstride;

using motor_core::kDegPerRad;
using motor_core::kTwoPi;

// The order of these values is used as an index into kMode in damiao_motion and robstride_motion
// and into kName in myactuator_motion, so reordering them breaks those tables.
enum class Motion { Mit, Vel, PosVel, ForcePos };

struct MotionOp {
  std::string_view name;
  std::string_view canonical;
  Motion kind;
};

// The hyphenated aliases map to the underscore name, which is reported in the reply and used as
// the op name in Robstride mode-switch errors.
constexpr MotionOp kOps[] = {
    {"mit", "mit", Motion::Mit},           {"vel", "vel", Motion::Vel},
    {"pos_vel", "pos_vel", Motion::PosVel}, {"pos-vel", "pos_vel", Motion::PosVel},
    {"force_pos", "force_pos", Motion::ForcePos}, {"force-pos", "force_pos", Motion::ForcePos},
};

// Every number the family may use, read once with its default.
struct Values {
  float pos, vel, kp, kd, tau, vlim, ratio;
};

// Defaults: kp 30, kd 1, vlim 1, ratio 0.3, and 0 for the rest; every field is read even when the
// op ignores it.
Values read_values(const Json& msg) {
  return Values{number_as_f32(msg, "pos", 0.0f),  number_as_f32(msg, "vel", 0.0f),  number_as_f32(msg, "kp", 30.0f),
                number_as_f32(msg, "kd", 1.0f),   number_as_f32(msg, "tau", 0.0f),  number_as_f32(msg, "vlim", 1.0f),
                number_as_f32(msg, "ratio", 0.3f)};
}

// The command stored for continuous ops; ForcePos is built after the switch.
session::ActiveCommand active_of(Motion kind, const Values& v) {
  switch (kind) {
    case Motion::Mit: return session::MitCommand{v.pos, v.vel, v.kp, v.kd, v.tau};
    case Motion::Vel: return session::VelCommand{v.vel};
    case Motion::PosVel: return session::PosVelCommand{v.pos, v.vlim};
    case Motion::ForcePos: break;
  }
  return session::ForcePosCommand{v.pos, v.vlim, v.ratio};
}

Outcome sent(motor_core::Status s) {
  if (!s) return Err(s.error().text());
  return {};
}

std::string unsupported(std::string_view op, Vendor v) {
  return std::string(op) + " is not supported for " + std::string(vendor_name(v));
}

// Damiao: the mode lives in register 10; ensure_control_mode reads it and writes only on change.
Outcome damiao_motion(dm::DamiaoMotor& m, Motion kind, const Values& v, const Json& msg) {
  // Example: pos_vel has index 2, so mode 2 is ensured; "ensure_timeout_ms" defaults to 1000 ms.
  static constexpr std::uint8_t kMode[] = {1, 3, 2, 4};  // indexed by Motion
  const auto timeout = wait_ms(unsigned_or(msg, "ensure_timeout_ms", 1000));
  if (auto r = m.ensure_control_mode(kMode[static_cast<int>(kind)], timeout); !r) return Err(r.error().text());
  switch (kind) {
    case Motion::Mit: return sent(m.send_cmd_mit(v.pos, v.vel, v.kp, v.kd, v.tau));
    case Motion::Vel: return sent(m.send_cmd_vel(v.vel));
    case Motion::PosVel: return sent(m.send_cmd_pos_vel(v.pos, v.vlim));
    case Motion::ForcePos: break;
  }
  return sent(m.send_cmd_force_pos(v.pos, v.vlim, v.ratio));
}

// HexFellow positions are in turns.
Outcome hexfellow_motion(hf::HexfellowMotor& m, Motion kind, const Values& v) {
  switch (kind) {
    case Motion::Mit:
      return sent(m.command_mit(hf::HexfellowMitCommand::from_radians(v.pos, v.vel, v.kp, v.kd, v.tau), 300ms));
    // Example: pos 3.14159 rad becomes 0.5 turn; vlim is converted the same way. Both HexFellow
    // commands wait up to 300 ms.
    case Motion::PosVel: return sent(m.command_pos_vel(300ms, v.pos / kTwoPi, v.vlim / kTwoPi));
    case Motion::Vel: return Err(std::string("vel is not supported for hexfellow; use pos_vel or mit"));
    case Motion::ForcePos: break;
  }
  return Err(unsupported("force_pos", Vendor::Hexfellow));
}

Outcome hightorque_motion(session::SessionCtx& s, std::uint16_t motor_id, Motion kind, const Values& v) {
  // Only mit and vel reach the bus; the MIT payload carries pos, vel and tau but not kp or kd.
  if (kind == Motion::PosVel) return Err(unsupported("pos_vel", Vendor::Hightorque));
  if (kind == Motion::ForcePos) return Err(unsupported("force_pos", Vendor::Hightorque));
  auto* bus = s.controller_as<session::HightorqueBus>();
  if (bus == nullptr) return Err(std::string("motor not connected"));
  const auto payload =
      kind == Motion::Mit ? vendors::hightorque_mit_payload(v.pos, v.vel, v.tau) : vendors::hightorque_vel_payload(v.vel);
  return vendors::send_hightorque_ext(*bus->bus, motor_id, payload);
}

Outcome myactuator_motion(ma::MyActuatorMotor& m, Motion kind, const Values& v) {
  // Only velocity is sent, converted from rad/s to degrees per second, so 1 rad/s becomes about
  // 57.3; every other op is refused by name.
  if (kind == Motion::Vel) return sent(m.send_velocity_setpoint(v.vel * kDegPerRad));
  static constexpr std::string_view kName[] = {"mit", "vel", "pos_vel", "force_pos"};
  return Err(unsupported(kName[static_cast<int>(kind)], Vendor::MyActuator));
}

// The position-loop gain: "loc_kp" decides alone when present, even when it is unusable.
std::optional<float> robstride_gain(const Json& msg, const Values& v) {
  const Json* loc = commands::member(msg, "loc_kp");
  // Without loc_kp the MIT kp is used, 30 by default. A non-number loc_kp, a NaN or a negative
  // gain gives nothing, and the gain write is then skipped.
  float g = v.kp;
  if (loc != nullptr) {
    if (!loc->is_number()) return std::nullopt;
    g = narrow_f32(loc->get<double>());
  }
  if (!std::isfinite(g) || g < 0.0f) return std::nullopt;
  return g;
}

Outcome robstride_motion(session::SessionCtx& s, rs::RobstrideMotor& m, Motion kind, std::string_view op,
                         const Values& v, const Json& msg) {
  if (kind == Motion::ForcePos) return Err(unsupported("force_pos", Vendor::Robstride));
  // Has three entries only; force_pos is refused above, so the index is at most 2. mit maps to 0,
  // vel to 2 and pos_vel to 1.
  static constexpr std::int8_t kMode[] = {0, 2, 1};  // Mit, Vel, PosVel
  if (auto r = ensure_robstride_mode(s, m, kMode[static_cast<int>(kind)], op); !r) return r;
  switch (kind) {
    case Motion::Mit: return sent(m.send_cmd_mit(v.pos, v.vel, v.kp, v.kd, v.tau));
    case Motion::Vel: return sent(m.set_velocity_target(v.vel));
    default: break;
  }
  // Stops at the first failure; writes already made stay in force on the motor.
  if (std::isfinite(v.vlim) && v.vlim != 0.0f)
    if (auto r = m.write_parameter(rs::kParamLimitSpd, rs::ParameterValue::F32(std::fabs(v.vlim))); !r)
      return Err(r.error().text());
  if (const auto gain = robstride_gain(msg, v))
    if (auto r = m.write_parameter(0x701E, rs::ParameterValue::F32(*gain)); !r) return Err(r.error().text());
  // The position target is written last, after the limit and gain it depends on.
  return sent(m.write_parameter(rs::kParamLocRef, rs::ParameterValue::F32(v.pos)));
}

}  // namespace

std::expected<void, std::string> ensure_robstride_mode(session::SessionCtx& session, rs::RobstrideMotor& motor,
                                                       std::int8_t mode, std::string_view op) {
  // The mode switch comes first, then all motors on a Robstride controller are enabled; with no
  // such controller, the enable and the wait are skipped.
  if (auto r = motor.ensure_control_mode(mode, 1s); !r)
    return Err("robstride " + std::string(op) + " mode switch failed: " + r.error().text());
  if (auto* c = session.controller_as<std::shared_ptr<rs::RobstrideController>>()) {
    if (auto r = (*c)->enable_all(); !r) return Err(r.error().text());
    // The motor needs a moment after enabling before it acts on a command.
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

HandlerResult handle_control(const DispatchArgs& args) {
  // A linear search over kOps; a name not listed goes back as not_handled for the other families.
  const auto* op = std::find_if(std::begin(kOps), std::end(kOps), [&](const MotionOp& o) { return o.name == args.op; });
  if (op == std::end(kOps)) return HandlerResult::not_handled();

  session::SessionCtx& s = args.session;
  // The connection is opened before the values are read, and a missing motor is checked only after
  // that.
  if (auto r = s.ensure_connected(); !r) return HandlerResult::failure(r.error());
  const Values v = read_values(args.request);
  if (!s.motor) return HandlerResult::failure("motor not connected");

  const Outcome out = std::visit(
      [&](auto& m) -> Outcome {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::shared_ptr<dm::DamiaoMotor>>) return damiao_motion(*m, op->kind, v, args.request);
        else if constexpr (std::is_same_v<M, std::shared_ptr<hf::HexfellowMotor>>) return hexfellow_motion(*m, op->kind, v);
        else if constexpr (std::is_same_v<M, session::HightorqueMotorId>) return hightorque_motion(s, m.motor_id, op->kind, v);
        else if constexpr (std::is_same_v<M, std::shared_ptr<ma::MyActuatorMotor>>) return myactuator_motion(*m, op->kind, v);
        else return robstride_motion(s, *m, op->kind, op->canonical, v, args.request);
      },
      *s.motor);
  // A failed send returns here and leaves any earlier active command as it was.
  if (!out) return HandlerResult::failure(out.error());

  const bool continuous = bool_or(args.request, "continuous", false);
  // A continuous op replaces the command the tick re-sends, while a one-shot op clears it so the
  // old stream stops.
  if (continuous) s.active = active_of(op->kind, v);
  else s.clear_active();
  return HandlerResult::success(Json{{"op", std::string(op->canonical)}, {"continuous", continuous}});
}

}  // namespace tessiva::router::handlers
