/*
 * Simulates a motor that answers one-byte command codes arriving on standard ID 0x140+motor_id.
 * on_frame logs each code and updates the simulated current, speed, angle, multi-turn and brake
 * state under mu_. Depending on the code, the reply is an echo of the request, a status frame, or
 * a value frame, all sent on reply_id_. Silencing the motor or muting a code suppresses the reply,
 * but the state change still happens. Setters inject readings, and the last_* getters report what
 * the most recent commands carried.
 */
#include "test_support/myactuator/sim_myactuator.hpp"

#include <algorithm>

namespace test_support {

namespace {

// Reads little-endian from the given byte offset.
uint16_t u16_at(const CanFrame& f, int at) {
  return static_cast<uint16_t>(f.data[at] | (f.data[at + 1] << 8));
}

uint32_t u32_at(const CanFrame& f, int at) {
  return static_cast<uint32_t>(f.data[at]) | (static_cast<uint32_t>(f.data[at + 1]) << 8) |
         (static_cast<uint32_t>(f.data[at + 2]) << 16) | (static_cast<uint32_t>(f.data[at + 3]) << 24);
}

void push16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void push32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The single-turn angle the motor reports wraps within its 16-bit field.
int16_t to_i16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

}  // namespace

// A reply_id of 0 selects the default 0x240+motor_id, so motor 1 replies on 0x241.
SimMyActuator::SimMyActuator(uint16_t motor_id, uint16_t reply_id)
    : motor_id_(motor_id), reply_id_(reply_id != 0 ? reply_id : static_cast<uint16_t>(0x240 + motor_id)) {}

CanFrame SimMyActuator::reply(const std::vector<uint8_t>& bytes) const { return std_frame(reply_id_, bytes); }

// The layout is code, temperature, and then current, speed and angle, each 16 bits little-endian,
// for eight bytes in all.
CanFrame SimMyActuator::status_reply_locked(uint8_t code) const {
  std::vector<uint8_t> b{code, static_cast<uint8_t>(temperature_)};
  push16(b, static_cast<uint16_t>(current_));
  push16(b, static_cast<uint16_t>(speed_));
  push16(b, static_cast<uint16_t>(angle_));
  return reply(b);
}

std::vector<CanFrame> SimMyActuator::on_frame(const CanFrame& frame) {
  if (frame.is_extended || frame.arbitration_id != 0x140u + motor_id_) return {};
  std::lock_guard lk(mu_);
  const uint8_t code = frame.data[0];
  // Every code is logged, including unknown, muted and silenced ones.
  received_.push_back(code);

  std::optional<CanFrame> out;
  switch (code) {
    case 0x77:
      brake_released_ = true;
      out = reply({frame.data.begin(), frame.data.end()});
      break;
    case 0x80:
      brake_released_ = false;
      current_ = 0;
      speed_ = 0;
      out = reply({frame.data.begin(), frame.data.end()});
      break;
    case 0x81:
      current_ = 0;
      speed_ = 0;
      out = reply({frame.data.begin(), frame.data.end()});
      break;
    case 0x9C:
      out = status_reply_locked(code);
      break;
    case 0xA1:
      current_ = static_cast<int16_t>(u16_at(frame, 4));
      last_current_ = current_;
      out = status_reply_locked(code);
      break;
    case 0xA2: {
      const auto v = static_cast<int32_t>(u32_at(frame, 4));
      last_velocity_ = v;
      // The commanded value is divided by 100 with truncation toward zero. For example, 36000
      // becomes 360 and -150 becomes -1. The result then wraps into 16 bits.
      speed_ = to_i16(v / 100);
      out = status_reply_locked(code);
      break;
    }
    case 0xA4: {
      const auto p = static_cast<int32_t>(u32_at(frame, 4));
      last_position_ = p;
      // The speed limit is taken from bytes 2-3, and the position from bytes 4-7.
      last_speed_limit_ = u16_at(frame, 2);
      multi_turn_ = p;
      // C++ remainder keeps the sign of the position: 37000 gives an angle of 1000, and -500 gives
      // -500.
      angle_ = to_i16(p % 36000);
      out = status_reply_locked(code);
      break;
    }
    case 0x70:
      out = reply({0x70, 0, 0, 0, 0, 0, 0, control_mode_});
      break;
    case 0xB2: {
      std::vector<uint8_t> b{0xB2, 0, 0, 0};
      push32(b, version_date_);
      out = reply(b);
      break;
    }
    case 0x92: {
      std::vector<uint8_t> b{0x92, 0, 0, 0};
      push32(b, static_cast<uint32_t>(multi_turn_));
      out = reply(b);
      break;
    }
    case 0x64: {
      std::vector<uint8_t> b{0x64, 0, 0, 0};
      push32(b, static_cast<uint32_t>(multi_turn_));
      // The reply carries the multi-turn value from before it was cleared.
      multi_turn_ = 0;
      angle_ = 0;
      out = reply(b);
      break;
    }
    default:
      break;
  }
  // All state changes above have already happened, so suppressing the reply here does not undo
  // them. Unknown codes never produce a reply.
  if (!out || silent_ || muted_.contains(code)) return {};
  return {*out};
}

void SimMyActuator::set_temperature(int8_t celsius) {
  std::lock_guard lk(mu_);
  temperature_ = celsius;
}
void SimMyActuator::set_current_raw(int16_t centiamps) {
  std::lock_guard lk(mu_);
  current_ = centiamps;
}
void SimMyActuator::set_speed_raw(int16_t dps) {
  std::lock_guard lk(mu_);
  speed_ = dps;
}
void SimMyActuator::set_angle_raw(int16_t centidegrees) {
  std::lock_guard lk(mu_);
  angle_ = centidegrees;
}
void SimMyActuator::set_multi_turn_raw(int32_t centidegrees) {
  std::lock_guard lk(mu_);
  multi_turn_ = centidegrees;
}
void SimMyActuator::set_version_date(uint32_t date) {
  std::lock_guard lk(mu_);
  version_date_ = date;
}
void SimMyActuator::set_control_mode(uint8_t mode) {
  std::lock_guard lk(mu_);
  control_mode_ = mode;
}
void SimMyActuator::set_silent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}
void SimMyActuator::mute(uint8_t code) {
  std::lock_guard lk(mu_);
  muted_.insert(code);
}

std::vector<uint8_t> SimMyActuator::received_codes() const {
  std::lock_guard lk(mu_);
  return received_;
}
bool SimMyActuator::brake_released() const {
  std::lock_guard lk(mu_);
  return brake_released_;
}
std::optional<int16_t> SimMyActuator::last_current_raw() const {
  std::lock_guard lk(mu_);
  return last_current_;
}
std::optional<int32_t> SimMyActuator::last_velocity_raw() const {
  std::lock_guard lk(mu_);
  return last_velocity_;
}
std::optional<int32_t> SimMyActuator::last_position_raw() const {
  std::lock_guard lk(mu_);
  return last_position_;
}
std::optional<uint16_t> SimMyActuator::last_speed_limit() const {
  std::lock_guard lk(mu_);
  return last_speed_limit_;
}

}  // namespace test_support
