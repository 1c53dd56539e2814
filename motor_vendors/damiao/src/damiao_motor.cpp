#include "motor_vendors/damiao/damiao_motor.hpp"

#include <thread>

#include "motor_core/deadline.hpp"
#include "motor_core/op_scope.hpp"
#include "motor_core/text.hpp"
#include "motor_core/wait.hpp"

namespace motor_vendor_damiao {

using namespace std::chrono_literals;
using motor_core::fail;
using motor_core::MotorErrorKind;

namespace {

// Replies are looked for every 2 ms; the lock is never held while sleeping.
constexpr auto kPollStep = 2ms;
// The motor needs this long to take a new zero before it answers commands again.
constexpr auto kZeroSettle = 20ms;
constexpr auto kVerifyPause = 10ms;

}  // namespace

Result<std::shared_ptr<DamiaoMotor>> DamiaoMotor::create(uint16_t motor_id, uint16_t feedback_id,
                                                         const std::string& model, CanBusPtr bus) {
  const motor_core::ModelSpec* spec = damiao_catalog().get(model);
  if (!spec) return fail(MotorError::invalid_argument("unknown Damiao model: " + model));
  const Ranges ranges{{-spec->p_max, spec->p_max}, {-spec->v_max, spec->v_max}, {-spec->t_max, spec->t_max}};
  return std::shared_ptr<DamiaoMotor>(new DamiaoMotor(motor_id, feedback_id, model, ranges, std::move(bus)));
}

DamiaoMotor::DamiaoMotor(uint16_t motor_id, uint16_t feedback_id, std::string model, Ranges ranges, CanBusPtr bus)
    : model_(std::move(model)), bus_(std::move(bus)), ranges_(ranges), motor_id_(motor_id), feedback_id_(feedback_id) {}

Status DamiaoMotor::enable() {
  if (auto r = bus_->send(encode_special(motor_id_, kEnable)); !r) return r;
  disabled_.store(false);
  return {};
}

Status DamiaoMotor::disable() {
  if (auto r = bus_->send(encode_special(motor_id_, kDisable)); !r) return r;
  disabled_.store(true);
  return {};
}

bool DamiaoMotor::accepts_frame(const CanFrame& frame) const {
  if (frame.is_extended) return false;
  if (frame.arbitration_id == feedback_id_) return true;
  // State frames carry the low nibble of the motor's own id in byte 0, which claims them even when
  // they arrive on another identifier than the configured feedback id.
  return carries_motor_nibble(frame, motor_id_);
}

Status DamiaoMotor::process_feedback_frame(const CanFrame& frame) {
  switch (classify_frame(frame)) {
    case FrameKind::RegisterReply: {
      const RegisterReply reply = decode_register_reply(frame);
      auto g = register_cache_.lock();
      if (!g) return fail(g.error());
      (*g)->values[reply.rid] = reply.value;
      (*g)->received_at[reply.rid] = SteadyClock::now();
      return {};
    }
    case FrameKind::ServiceEcho:
      // The motor's acknowledgement of a write or store: its bytes are no position, velocity or
      // torque, so it must neither replace the cached state nor count as a fresh one.
      return {};
    case FrameKind::State: break;
  }
  DamiaoFeedbackState s = decode_status(ranges_, frame);
  auto g = state_.lock();
  if (!g) return fail(g.error());
  **g = std::make_pair(std::move(s), SteadyClock::now());
  return {};
}

Status DamiaoMotor::send_cmd_mit(float pos, float vel, float kp, float kd, float tau) {
  return bus_->send(encode_mit(motor_id_, ranges_, pos, vel, kp, kd, tau));
}
Status DamiaoMotor::send_cmd_pos_vel(float pos, float vel) { return bus_->send(encode_pos_vel(motor_id_, pos, vel)); }
Status DamiaoMotor::send_cmd_vel(float vel) { return bus_->send(encode_vel(motor_id_, vel)); }
Status DamiaoMotor::send_cmd_force_pos(float pos, float vel_limit, float ratio) {
  return bus_->send(encode_force_pos(motor_id_, pos, vel_limit, ratio));
}
Status DamiaoMotor::clear_error() { return bus_->send(encode_special(motor_id_, kClearError)); }
Status DamiaoMotor::store_parameters() { return bus_->send(encode_store_parameters(motor_id_)); }
Status DamiaoMotor::request_motor_feedback() { return bus_->send(encode_status_request(motor_id_)); }

Status DamiaoMotor::set_zero_position() {
  if (!disabled_.load())
    return fail(MotorError::invalid_argument("motor 0x" + motor_core::hex_upper(motor_id_) +
                                             " is not disabled; set_zero_position skipped. call disable() first"));
  if (auto r = bus_->send(encode_special(motor_id_, kSetZero)); !r) return r;
  std::this_thread::sleep_for(kZeroSettle);
  return {};
}

std::optional<DamiaoFeedbackState> DamiaoMotor::latest_state() const {
  auto g = state_.lock();
  if (!g || !**g) return std::nullopt;
  return (**g)->first;
}

Result<std::optional<DamiaoFeedbackState>> DamiaoMotor::request_fresh_state(std::chrono::nanoseconds timeout) {
  const auto requested = SteadyClock::now();
  if (auto r = request_motor_feedback(); !r) return fail(r.error());
  auto fresh_state = [&]() -> Result<std::optional<DamiaoFeedbackState>> {
    auto g = state_.lock();
    if (!g) return fail(g.error());
    if (const auto& st = **g; st && st->second >= requested) return st->first;
    return std::nullopt;
  };
  // Empty when the deadline passes first: a state that does not come is no error here.
  return motor_core::wait_for_cached(motor_core::deadline_after(requested, timeout), kPollStep, fresh_state);
}

Result<RegisterValue> DamiaoMotor::get_register(uint8_t rid, std::chrono::nanoseconds timeout) {
  const auto requested = SteadyClock::now();
  if (!register_info(rid)) return fail(MotorError::invalid_argument("unknown register rid " + std::to_string(rid)));
  if (auto r = bus_->send(encode_register_read(motor_id_, rid)); !r) return fail(r.error());
  auto fresh_reply = [&]() -> Result<std::optional<RegisterValue>> {
    auto g = register_cache_.lock();
    if (!g) return fail(g.error());
    // Replies carry no request tag: any reply for this rid that arrived after the request counts.
    auto it = (*g)->received_at.find(rid);
    if (it == (*g)->received_at.end() || it->second < requested) return std::nullopt;
    return (*g)->values.at(rid);
  };
  auto value = motor_core::wait_for_cached(motor_core::deadline_after(SteadyClock::now(), timeout), kPollStep,
                                           fresh_reply);
  if (!value) return fail(value.error());
  if (*value) return **value;
  return fail(MotorError::timeout("register " + std::to_string(rid) + " not received within " +
                                  motor_core::format_duration(timeout)));
}

Result<float> DamiaoMotor::get_register_f32(uint8_t rid, std::chrono::nanoseconds timeout) {
  auto v = get_register(rid, timeout);
  if (!v) return fail(v.error());
  if (v->type != RegisterType::F32)
    return fail(MotorError::protocol("register " + std::to_string(rid) + " holds u32, not float"));
  return v->f32;
}

Result<uint32_t> DamiaoMotor::get_register_u32(uint8_t rid, std::chrono::nanoseconds timeout) {
  auto v = get_register(rid, timeout);
  if (!v) return fail(v.error());
  if (v->type != RegisterType::U32)
    return fail(MotorError::protocol("register " + std::to_string(rid) + " holds float, not u32"));
  return v->u32;
}

Status DamiaoMotor::write_register(uint8_t rid, RegisterType type, std::array<uint8_t, 4> value_le) {
  const RegisterInfo* info = register_info(rid);
  const std::string r = std::to_string(rid);
  if (!info) return fail(MotorError::invalid_argument("unknown register rid " + r));
  if (!info->writable) return fail(MotorError::invalid_argument("register " + r + " is read-only"));
  if (info->value_type != type)
    return fail(MotorError::invalid_argument("register " + r +
                                             (type == RegisterType::F32 ? " expects uint32" : " expects float")));
  return bus_->send(encode_register_write(motor_id_, rid, value_le));
}

Status DamiaoMotor::write_register_f32(uint8_t rid, float value) {
  return write_register(rid, RegisterType::F32, f32_le(value));
}

Status DamiaoMotor::write_register_u32(uint8_t rid, uint32_t value) {
  return write_register(rid, RegisterType::U32, u32_le(value));
}

Result<uint32_t> DamiaoMotor::set_can_timeout_ms(uint32_t timeout_ms) {
  const uint32_t value = can_timeout_register_value(timeout_ms);
  if (auto w = write_register_u32(kRidTimeout, value); !w) return fail(w.error());
  return value;
}

Status DamiaoMotor::ensure_control_mode(uint8_t mode, std::chrono::nanoseconds timeout) {
  // A motor that missed the first read may still take the write, so a time-out there is no failure;
  // unless the op itself is over (its total wait spent, or its client gone): then nothing more goes
  // to the motor.
  if (auto cur = get_register_u32(kRidCtrlMode, timeout)) {
    if (*cur == mode) return {};
  } else if (cur.error().kind() != MotorErrorKind::Timeout || motor_core::op_stopped()) {
    return fail(cur.error());
  }
  if (auto w = write_register_u32(kRidCtrlMode, mode); !w) return w;
  // A mode change may take effect a moment after the write is taken: read back up to three times.
  std::optional<MotorError> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kVerifyPause);
    auto back = get_register_u32(kRidCtrlMode, timeout);
    if (back) {
      if (*back == mode) return {};
      last = MotorError::protocol("control mode verify failed: expected " + std::to_string(mode) + ", got " +
                                  std::to_string(*back));
    } else if (back.error().kind() == MotorErrorKind::Timeout) {
      last = back.error();
    } else {
      return fail(back.error());
    }
  }
  return fail(*last);
}

}  // namespace motor_vendor_damiao
