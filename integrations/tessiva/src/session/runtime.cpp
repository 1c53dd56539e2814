// What the tick does with the session: re-send the active command, read a fresh state snapshot,
// read the streamed registers or parameters.
#include "tessiva/session/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "tessiva/vendors/hightorque_ws.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "tessiva/session/mod.hpp"
#include "motor_core/text.hpp"
#include "motor_core/units.hpp"

namespace tessiva::session {

namespace {

using namespace std::chrono_literals;
using Err = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;
namespace dm = motor_vendor_damiao;
namespace hf = motor_vendor_hexfellow;
namespace ma = motor_vendor_myactuator;
namespace rs = motor_vendor_robstride;

using motor_core::kDegPerRad;
using motor_core::kRadPerDeg;
using motor_core::kTwoPi;

// Shared error text for every path that finds no bound motor, or a controller that does not match
// it.
const std::string kNotConnected = "motor not connected";

Json f32(float v) { return Json(static_cast<double>(v)); }

// Turns a bus Status into this file's Done, keeping only the error text.
Done sent(const motor_core::Status& s) {
  if (!s) return Err(s.error().text());
  return {};
}

// has_value false means no state could be read this time. The vendor is still named, so the client
// knows which reader ran.
Json absent(Vendor v) { return Json{{"has_value", false}, {"vendor", vendor_name(v)}}; }

// Adds has_value and vendor to the vendor's own keys, overwriting any keys of the same name.
Json with_state(Vendor v, Json keys) {
  keys["has_value"] = true;
  keys["vendor"] = vendor_name(v);
  return keys;
}

// ---- active command per vendor ----

Done active_damiao(dm::DamiaoMotor& m, const ActiveCommand& cmd) {
  // Damiao accepts all four command kinds, and each field is passed through unchanged.
  return std::visit(
      [&](const auto& c) -> Done {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MitCommand>)
          return sent(m.send_cmd_mit(c.pos, c.vel, c.kp, c.kd, c.tau));
        else if constexpr (std::is_same_v<T, PosVelCommand>)
          return sent(m.send_cmd_pos_vel(c.pos, c.vlim));
        else if constexpr (std::is_same_v<T, VelCommand>)
          return sent(m.send_cmd_vel(c.vel));
        else
          return sent(m.send_cmd_force_pos(c.pos, c.vlim, c.ratio));
      },
      cmd);
}

Done active_hexfellow(hf::HexfellowMotor& m, const ActiveCommand& cmd) {
  // The MIT command is built from radians, and the drive call is given 300 ms.
  if (const auto* c = std::get_if<MitCommand>(&cmd))
    return sent(m.command_mit(hf::HexfellowMitCommand::from_radians(c->pos, c->vel, c->kp, c->kd, c->tau), 300ms));
  // Position and speed limit are divided by 2π, so the drive receives turns. For example, pos
  // 3.1416 rad becomes 0.5.
  if (const auto* c = std::get_if<PosVelCommand>(&cmd))
    return sent(m.command_pos_vel(300ms, c->pos / kTwoPi, c->vlim / kTwoPi));
  return Err(std::string("vel/force_pos are not supported for hexfellow"));
}

Done active_hightorque(SessionCtx& s, std::uint16_t motor_id, const ActiveCommand& cmd) {
  // MIT uses only pos, vel and tau, dropping kp and kd, and velocity mode uses vel alone.
  std::array<std::uint8_t, 8> payload{};
  if (const auto* c = std::get_if<MitCommand>(&cmd))
    payload = vendors::hightorque_mit_payload(c->pos, c->vel, c->tau);
  else if (const auto* v = std::get_if<VelCommand>(&cmd))
    payload = vendors::hightorque_vel_payload(v->vel);
  else
    return Err(std::string("pos_vel/force_pos are not supported for hightorque"));
  // The bus comes from the controller because the HighTorque motor handle carries only the ID.
  auto* bus = s.controller_as<HightorqueBus>();
  if (bus == nullptr) return Err(kNotConnected);
  return vendors::send_hightorque_ext(*bus->bus, motor_id, payload);
}

Done active_myactuator(ma::MyActuatorMotor& m, const ActiveCommand& cmd) {
  // Only velocity is supported. The value is scaled by kDegPerRad, the inverse of the kRadPerDeg
  // scaling state_myactuator applies to speed.
  if (const auto* c = std::get_if<VelCommand>(&cmd)) return sent(m.send_velocity_setpoint(c->vel * kDegPerRad));
  return Err(std::string("active command not supported for myactuator"));
}

Done active_robstride(rs::RobstrideMotor& m, const ActiveCommand& cmd) {
  if (const auto* c = std::get_if<MitCommand>(&cmd)) return sent(m.send_cmd_mit(c->pos, c->vel, c->kp, c->kd, c->tau));
  if (const auto* c = std::get_if<VelCommand>(&cmd)) return sent(m.set_velocity_target(c->vel));
  if (const auto* c = std::get_if<PosVelCommand>(&cmd)) {
    // A zero or non-finite limit keeps whatever speed limit the motor already has.
    if (std::isfinite(c->vlim) && c->vlim != 0.0f) {
      // The limit is written as its absolute value, so vlim −2 and 2 set the same limit. If this
      // write fails, the position target is never sent.
      if (auto r = m.write_parameter(rs::kParamLimitSpd, rs::ParameterValue::F32(std::fabs(c->vlim))); !r)
        return Err(r.error().text());
    }
    // Position mode works by writing the position reference parameter rather than by a command
    // frame.
    return sent(m.write_parameter(rs::kParamLocRef, rs::ParameterValue::F32(c->pos)));
  }
  return Err(std::string("force_pos is not supported for robstride"));
}

// ---- state snapshot per vendor ----

std::expected<Json, std::string> state_damiao(const Target& t, dm::DamiaoMotor& m) {
  // An error here fails the snapshot, while no reply within 120 ms gives the absent form.
  auto r = m.request_fresh_state(120ms);
  if (!r) return Err(r.error().text());
  if (!*r) return absent(Vendor::Damiao);
  const auto& st = **r;
  return with_state(Vendor::Damiao, Json{{"motor_id", t.motor_id},
                                         {"feedback_id", t.feedback_id},
                                         {"model", t.model},
                                         {"can_id", st.can_id},
                                         {"arbitration_id", st.arbitration_id},
                                         {"status_code", st.status_code},
                                         {"status_name", st.status_name},
                                         {"pos", f32(st.pos)},
                                         {"vel", f32(st.vel)},
                                         {"torq", f32(st.torq)},
                                         {"t_mos", f32(st.t_mos)},
                                         {"t_rotor", f32(st.t_rotor)}});
}

Json state_hexfellow(hf::HexfellowMotor& m) {
  // Unlike Damiao, any query failure is reported as absent rather than as an error.
  auto r = m.query_status(200ms);
  if (!r) return absent(Vendor::Hexfellow);
  const auto& st = *r;
  // The mode display object is a signed byte on the drive (vendor modes are negative).
  return with_state(Vendor::Hexfellow, Json{{"mode_display", static_cast<std::int8_t>(st.mode_display)},
                                            {"statusword", st.statusword},
                                            {"pos", f32(st.position * kTwoPi)},
                                            {"vel", f32(st.velocity * kTwoPi)},
                                            {"torq", f32(static_cast<float>(st.torque) / 1000.0f)},
                                            {"status_code", st.heartbeat_seen ? st.heartbeat_state : 0}});
}

Json state_hightorque(motor_core::CanBus& bus, std::uint16_t motor_id) {
  static constexpr std::array<std::uint8_t, 8> kStatusRequest{0x17, 0x01, 0, 0, 0, 0, 0, 0};
  // A lost request only means no reply; the wait below tells that.
  (void)vendors::send_hightorque_ext(bus, motor_id, kStatusRequest);
  // The wait is up to 50 ms, and both a wait error and no reply read as absent.
  auto r = vendors::wait_hightorque_status_for_motor(bus, motor_id, 50ms);
  if (!r || !*r) return absent(Vendor::Hightorque);
  const auto& st = **r;
  // Raw codes are reported next to the converted values. Torque is tqe_raw / 100, so raw 250 gives
  // 2.5.
  return with_state(Vendor::Hightorque, Json{{"motor_id", st.motor_id},
                                             {"pos_raw", st.pos_raw},
                                             {"vel_raw", st.vel_raw},
                                             {"tqe_raw", st.tqe_raw},
                                             {"pos", f32(motor_vendor_hightorque::position_from_code(st.pos_raw))},
                                             {"vel", f32(motor_vendor_hightorque::velocity_from_code(st.vel_raw))},
                                             {"torq", f32(static_cast<float>(st.tqe_raw) / 100.0f)},
                                             {"status_code", 0}});
}

Json state_myactuator(ma::MyActuatorController& c, ma::MyActuatorMotor& m) {
  // Nothing here waits: the replies to these requests land in the cache for a later snapshot.
  (void)m.request_status();
  (void)m.request_multi_turn_angle();
  (void)c.poll_feedback_once();
  // Angle and speed are scaled by kRadPerDeg, and current is passed through as torq without
  // conversion.
  const auto st = m.latest_state();
  if (!st) return absent(Vendor::MyActuator);
  return with_state(Vendor::MyActuator, Json{{"arbitration_id", st->arbitration_id},
                                             {"status_code", st->command},
                                             {"pos", f32(st->angle * kRadPerDeg)},
                                             {"vel", f32(st->speed * kRadPerDeg)},
                                             {"torq", f32(st->current)},
                                             {"t_mos", st->temperature}});
}

std::expected<Json, std::string> state_robstride(rs::RobstrideController& c, rs::RobstrideMotor& m) {
  // A failed poll fails the snapshot, while an empty cache after polling gives the absent form.
  if (auto r = c.poll_feedback_once(); !r) return Err(r.error().text());
  const auto st = m.latest_state();
  if (!st) return absent(Vendor::Robstride);
  // fault_report stays null until the motor has sent a fault report.
  Json fault = nullptr;
  if (const auto f = m.latest_fault_report()) {
    fault = Json{{"fault_raw", f->fault_raw},
                 {"warning_raw", f->warning_raw},
                 {"faults",
                  {{"phase_a_overcurrent", f->phase_a_overcurrent},
                   {"stall_overload", f->stall_overload},
                   {"position_init_fault", f->position_init_fault},
                   {"hardware_id_fault", f->hardware_id_fault},
                   {"encoder_uncalibrated", f->encoder_uncalibrated},
                   {"phase_c_overcurrent", f->phase_c_overcurrent},
                   {"phase_b_overcurrent", f->phase_b_overcurrent},
                   {"overvoltage", f->overvoltage},
                   {"undervoltage", f->undervoltage},
                   {"driver_fault", f->driver_fault},
                   {"overtemperature", f->overtemperature}}},
                 {"warnings", {{"overtemperature_warning", f->overtemperature_warning}}}};
  }
  // status_code is fixed at 0 for RobStride, and its condition bits are reported under flags
  // instead.
  return with_state(Vendor::Robstride, Json{{"arbitration_id", st->arbitration_id},
                                            {"device_id", st->device_id},
                                            {"status_code", 0},
                                            {"pos", f32(st->position)},
                                            {"vel", f32(st->velocity)},
                                            {"torq", f32(st->torque)},
                                            {"t_mos", f32(st->temperature)},
                                            {"flags",
                                             {{"uncalibrated", st->uncalibrated},
                                              {"stall", st->stall},
                                              {"magnetic_encoder_fault", st->magnetic_encoder_fault},
                                              {"overtemperature", st->overtemperature},
                                              {"overcurrent", st->overcurrent},
                                              {"undervoltage", st->undervoltage}}},
                                            {"fault_report", std::move(fault)}});
}

// ---- parameter snapshot per vendor ----

void damiao_param(dm::DamiaoMotor& m, std::uint16_t id, std::chrono::milliseconds timeout, Json& params, Json& values) {
  // Only the low byte of a stream ID selects the register, so 0x0112 reads register 0x12.
  const auto rid = static_cast<std::uint8_t>(id & 0xFF);
  const dm::RegisterInfo* info = dm::register_info(rid);
  // An unknown register still gets an entry in params but nothing in values.
  if (info == nullptr) {
    params.push_back(Json{{"rid", rid},
                          {"name", "unknown"},
                          {"type", "unknown"},
                          {"ok", false},
                          {"error", "unknown damiao register rid " + std::to_string(rid)}});
    return;
  }
  const std::string name(info->name);
  // The register table decides the read, and every type other than F32 is read as u32.
  const bool is_f32 = info->value_type == dm::RegisterType::F32;
  Json item{{"rid", rid}, {"name", name}, {"type", is_f32 ? "f32" : "u32"}};
  std::expected<Json, std::string> value;
  if (is_f32) {
    auto r = m.get_register_f32(rid, timeout);
    value = r ? std::expected<Json, std::string>(f32(*r)) : Err(r.error().text());
  } else {
    auto r = m.get_register_u32(rid, timeout);
    value = r ? std::expected<Json, std::string>(Json(*r)) : Err(r.error().text());
  }
  // values gets the register name only on success, so a failed read appears only in params.
  if (value) {
    item["value"] = *value;
    item["ok"] = true;
    values[name] = std::move(*value);
  } else {
    item["ok"] = false;
    item["error"] = std::move(value.error());
  }
  params.push_back(std::move(item));
}

std::string param_type_name(rs::ParameterType t) {
  switch (t) {
    case rs::ParameterType::I8:
      return "i8";
    case rs::ParameterType::U8:
      return "u8";
    case rs::ParameterType::U16:
      return "u16";
    case rs::ParameterType::U32:
      return "u32";
    case rs::ParameterType::F32:
      return "f32";
  }
  // This is reached only for a type value outside the listed cases.
  return "unknown";
}

void robstride_param(rs::RobstrideMotor& m, std::uint16_t id, std::chrono::milliseconds timeout, Json& params,
                     Json& values) {
  const auto info = rs::parameter_info(id);
  const std::string name = info ? std::string(info->name) : "unknown";
  Json item{{"param_id", id}, {"name", name}};
  // Read even when the table does not know the index: the motor may.
  auto r = m.get_parameter(id, timeout);
  if (r) {
    const Json value = robstride_param_value_json(*r);
    // An unlisted index that still reads back is labelled u32. Its values key is the hex ID, so id
    // 0x7005 appears as "0x7005".
    item["type"] = info ? param_type_name(info->type) : "u32";
    item["value"] = value;
    item["ok"] = true;
    values[info ? name : "0x" + motor_core::hex_upper(id, 4)] = value;
  } else {
    item["type"] = info ? param_type_name(info->type) : "unknown";
    item["ok"] = false;
    item["error"] = r.error().text();
  }
  params.push_back(std::move(item));
}

}  // namespace

// Float and int8 become JSON double and signed integer, and every other alternative is widened to
// unsigned 64-bit.
Json robstride_param_value_json(const rs::ParameterValue& value) {
  return std::visit(
      [](auto v) -> Json {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, float>)
          return Json(static_cast<double>(v));
        else if constexpr (std::is_same_v<T, std::int8_t>)
          return Json(static_cast<std::int64_t>(v));
        else
          return Json(static_cast<std::uint64_t>(v));
      },
      value.storage());
}

// No bound motor is an error, while a bound motor with no active command succeeds with nothing
// sent.
std::expected<void, std::string> SessionCtx::apply_active() {
  if (!motor) return Err(kNotConnected);
  if (!active) return {};
  const ActiveCommand cmd = *active;
  return std::visit(
      [&](auto& m) -> Done {
        using M = std::decay_t<decltype(m)>;
        // The HighTorque path needs the whole session to reach its bus. The other vendors send
        // through their motor object alone.
        if constexpr (std::is_same_v<M, HightorqueMotorId>)
          return active_hightorque(*this, m.motor_id, cmd);
        else if constexpr (std::is_same_v<M, std::shared_ptr<dm::DamiaoMotor>>)
          return active_damiao(*m, cmd);
        else if constexpr (std::is_same_v<M, std::shared_ptr<hf::HexfellowMotor>>)
          return active_hexfellow(*m, cmd);
        else if constexpr (std::is_same_v<M, std::shared_ptr<ma::MyActuatorMotor>>)
          return active_myactuator(*m, cmd);
        else
          return active_robstride(*m, cmd);
      },
      *motor);
}

std::expected<Json, std::string> SessionCtx::build_state_snapshot() {
  // Both handles must exist and belong to the same vendor. That lets the branches below
  // dereference controller_as without a null check.
  if (!controller || !motor || vendor_of(*controller) != vendor_of(*motor)) return Err(kNotConnected);
  if (auto* m = motor_as<std::shared_ptr<dm::DamiaoMotor>>()) return state_damiao(target, **m);
  if (auto* m = motor_as<std::shared_ptr<hf::HexfellowMotor>>()) return state_hexfellow(**m);
  if (auto* m = motor_as<HightorqueMotorId>())
    return state_hightorque(*controller_as<HightorqueBus>()->bus, m->motor_id);
  if (auto* m = motor_as<std::shared_ptr<ma::MyActuatorMotor>>())
    return state_myactuator(**controller_as<std::shared_ptr<ma::MyActuatorController>>(), **m);
  // This RobStride fallthrough is reached only after every other alternative missed, and the
  // vendor match above makes the controller RobStride too.
  auto* m = motor_as<std::shared_ptr<rs::RobstrideMotor>>();
  return state_robstride(**controller_as<std::shared_ptr<rs::RobstrideController>>(), **m);
}

std::expected<Json, std::string> SessionCtx::build_param_snapshot(std::span<const std::uint16_t> ids,
                                                                  std::uint64_t timeout_ms) {
  if (!motor) return Err(kNotConnected);
  auto* damiao = motor_as<std::shared_ptr<dm::DamiaoMotor>>();
  auto* robstride = motor_as<std::shared_ptr<rs::RobstrideMotor>>();
  // Only Damiao and RobStride registers are read here. Any other bound motor fails the whole
  // snapshot.
  if (damiao == nullptr && robstride == nullptr)
    return Err(std::string("param stream is supported for damiao and robstride"));

  // The per-read timeout is held to 1 ms..24 h, so 0 becomes 1 ms and a huge request is capped
  // before it becomes a duration.
  const auto timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, 24ull * 3600 * 1000));
  Json params = Json::array();
  Json values = Json::object();
  // IDs are read one at a time with the same timeout each. A failed read is recorded in params and
  // the loop goes on.
  for (std::uint16_t id : ids) {
    if (damiao)
      damiao_param(**damiao, id, timeout, params, values);
    else
      robstride_param(**robstride, id, timeout, params, values);
  }
  // values is keyed by name, so a repeated ID overwrites the same values key but adds a separate
  // params entry.
  return Json{{"vendor", damiao ? "damiao" : "robstride"},
              {"motor_id", target.motor_id},
              {"feedback_id", target.feedback_id},
              {"model", target.model},
              {"values", std::move(values)},
              {"params", std::move(params)}};
}

}  // namespace tessiva::session
