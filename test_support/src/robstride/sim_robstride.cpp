/*
 * Simulates a motor on 29-bit extended IDs. Bits 24-28 carry a type, bits 8-15 usually carry the
 * host, and bits 0-7 carry the target motor ID. on_frame dispatches on the type, using a parameter
 * table keyed by a 16-bit index whose Kind sets the stored width. Status frames put mode, flags,
 * motor ID and host into the ID, and four big-endian 16-bit values into the data. The last
 * accepted host is remembered for status_frame, fault_frame and tick. on_frame sets reply_delay on
 * each frame for whatever sends the replies.
 */
#include "test_support/robstride/sim_robstride.hpp"

#include <algorithm>
#include <cstring>

namespace test_support {

namespace {

CanFrame ext(uint32_t id, const std::array<uint8_t, 8>& data) {
  CanFrame f;
  f.arbitration_id = id;
  f.is_extended = true;
  f.dlc = 8;
  f.data = data;
  return f;
}

// Big-endian, whereas parameter indices and values in this protocol are read low byte first.
uint16_t be16_at(const CanFrame& f, int at) { return static_cast<uint16_t>(f.data[at] << 8 | f.data[at + 1]); }

// I8 and U8 keep 8 bits, U16 keeps 16, and every other kind keeps the full 32.
uint32_t width_mask(SimRobstride::Kind k) {
  switch (k) {
    case SimRobstride::Kind::I8:
    case SimRobstride::Kind::U8: return 0xFF;
    case SimRobstride::Kind::U16: return 0xFFFF;
    default: return 0xFFFFFFFF;
  }
}

}  // namespace

SimRobstride::SimRobstride(uint8_t motor_id, std::array<uint8_t, 8> unique_id)
    : motor_id_(motor_id), unique_id_(unique_id) {
  // A fresh motor: MIT mode, not zeroed.
  params_[0x7005] = {Kind::I8, 0};
  params_[0x7029] = {Kind::U8, 0};
}

// With an empty list, the motor answers any host.
void SimRobstride::answer_hosts(std::vector<uint8_t> hosts) {
  std::lock_guard lk(mu_);
  hosts_ = std::move(hosts);
}

void SimRobstride::set_silent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}

void SimRobstride::set_reply_delay(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  delay_ = d;
}

void SimRobstride::set_param_reply_delay(uint16_t index, std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  param_delay_[index] = d;
}

void SimRobstride::set_param(uint16_t index, Kind kind, uint32_t raw) {
  std::lock_guard lk(mu_);
  // The value is masked to the kind's width, so a U8 given 0x1234 stores 0x34.
  params_[index] = {kind, raw & width_mask(kind)};
}

void SimRobstride::set_param_f32(uint16_t index, float v) {
  uint32_t raw;
  // Copies the float's bit pattern unchanged into the raw field.
  std::memcpy(&raw, &v, sizeof raw);
  set_param(index, Kind::F32, raw);
}

std::optional<SimRobstride::Param> SimRobstride::param(uint16_t index) const {
  std::lock_guard lk(mu_);
  auto it = params_.find(index);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

void SimRobstride::set_drop_writes(bool drop) {
  std::lock_guard lk(mu_);
  drop_writes_ = drop;
}

void SimRobstride::set_status_raw(uint16_t position, uint16_t velocity, uint16_t torque, uint16_t temperature) {
  std::lock_guard lk(mu_);
  status_raw_ = {position, velocity, torque, temperature};
}

void SimRobstride::set_status_flags(uint8_t flags) {
  std::lock_guard lk(mu_);
  // Only six bits are kept, because the flags occupy ID bits 16-21, just below the mode field at
  // bit 22.
  flags_ = flags & 0x3F;
}

CanFrame SimRobstride::status_locked(uint8_t host) const {
  const uint32_t mode = enabled_ ? 2 : 0;
  // Example: when enabled, with flags 0, motor 1 and host 0xFD, the ID is 0x02000000 | 0x00800000
  // | 0x100 | 0xFD = 0x028001FD.
  const uint32_t id = 2u << 24 | mode << 22 | static_cast<uint32_t>(flags_) << 16 |
                      static_cast<uint32_t>(motor_id_) << 8 | host;
  std::array<uint8_t, 8> d{};
  for (int i = 0; i < 4; ++i) {
    d[2 * i] = static_cast<uint8_t>(status_raw_[i] >> 8);
    d[2 * i + 1] = static_cast<uint8_t>(status_raw_[i] & 0xFF);
  }
  return ext(id, d);
}

CanFrame SimRobstride::status_frame() const {
  std::lock_guard lk(mu_);
  return status_locked(last_host_);
}

CanFrame SimRobstride::fault_frame(uint32_t fault, uint32_t warning) const {
  std::lock_guard lk(mu_);
  std::array<uint8_t, 8> d{};
  for (int i = 0; i < 4; ++i) {
    // Fault and warning are each packed low byte first, and the reply uses type 21.
    d[i] = static_cast<uint8_t>(fault >> (8 * i));
    d[4 + i] = static_cast<uint8_t>(warning >> (8 * i));
  }
  return ext(21u << 24 | static_cast<uint32_t>(motor_id_) << 8 | last_host_, d);
}

std::vector<CanFrame> SimRobstride::tick() {
  std::lock_guard lk(mu_);
  // Produces a status frame only while active reporting is on and the motor is not silent.
  if (!active_report_ || silent_) return {};
  return {status_locked(last_host_)};
}

uint8_t SimRobstride::motor_id() const {
  std::lock_guard lk(mu_);
  return motor_id_;
}

bool SimRobstride::enabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

bool SimRobstride::active_report() const {
  std::lock_guard lk(mu_);
  return active_report_;
}

int SimRobstride::saves() const {
  std::lock_guard lk(mu_);
  return saves_;
}

std::optional<SimRobstride::MitSeen> SimRobstride::last_mit() const {
  std::lock_guard lk(mu_);
  return last_mit_;
}

std::vector<CanFrame> SimRobstride::on_frame(const CanFrame& f) {
  std::lock_guard lk(mu_);
  // reply_delay is reset to the default on every frame, before any filtering; a parameter read
  // below may override it.
  reply_delay = delay_;
  if (silent_ || !f.is_extended) return {};
  const uint32_t id = f.arbitration_id;
  const uint32_t type = (id >> 24) & 0x1F;
  const uint8_t target = static_cast<uint8_t>(id & 0xFF);
  const uint8_t host = static_cast<uint8_t>((id >> 8) & 0xFF);
  if (target != motor_id_) return {};

  // Type 1 skips the host filter and leaves last_host_ unchanged, so its status reply goes to the
  // previously accepted host.
  if (type == 1) {
    // The identifier's middle field is the torque code here, not a host.
    last_mit_ = MitSeen{static_cast<uint16_t>((id >> 8) & 0xFFFF), be16_at(f, 0), be16_at(f, 2), be16_at(f, 4),
                        be16_at(f, 6)};
    return {status_locked(last_host_)};
  }
  // A frame from a host outside a non-empty list is ignored before last_host_ is updated.
  if (!hosts_.empty() && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return {};
  last_host_ = host;

  switch (type) {
    case 0:
      // The answer has type field 0 and carries the unique ID.
      return {ext(static_cast<uint32_t>(motor_id_) << 8 | 0xFE, unique_id_)};
    case 3:
      enabled_ = true;
      return {status_locked(host)};
    case 4:
      // A first byte of 1 only clears the flags and leaves the motor enabled; any other value
      // disables it.
      if (f.data[0] == 1) flags_ = 0;
      else enabled_ = false;
      return {status_locked(host)};
    case 6:
      status_raw_[0] = 0x7FFF;
      return {status_locked(host)};
    case 7: {
      // The ID changes only when the data matches the unique ID. The new ID comes from bits 16-23,
      // and the reply already uses it.
      if (f.data != unique_id_) return {};
      motor_id_ = static_cast<uint8_t>((id >> 16) & 0xFF);
      return {ext(static_cast<uint32_t>(motor_id_) << 8 | 0xFE, unique_id_)};
    }
    case 17: {
      const uint16_t index = static_cast<uint16_t>(f.data[0] | f.data[1] << 8);
      auto it = params_.find(index);
      if (it == params_.end()) return {};
      // A delay set for this index replaces the default for this reply only.
      if (auto d = param_delay_.find(index); d != param_delay_.end()) reply_delay = d->second;
      const uint32_t raw = it->second.raw;
      // The reply echoes the index bytes and puts the value low byte first in bytes 4-7.
      return {ext(17u << 24 | static_cast<uint32_t>(motor_id_) << 8 | host,
                  {f.data[0], f.data[1], 0, 0, static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                   static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)})};
    }
    case 18: {
      const uint16_t index = static_cast<uint16_t>(f.data[0] | f.data[1] << 8);
      const uint32_t raw = static_cast<uint32_t>(f.data[4]) | static_cast<uint32_t>(f.data[5]) << 8 |
                           static_cast<uint32_t>(f.data[6]) << 16 | static_cast<uint32_t>(f.data[7]) << 24;
      auto it = params_.find(index);
      // Writes to unknown indices, and writes dropped by set_drop_writes, still get a status
      // reply. Stored values are masked to the parameter's width.
      if (it != params_.end() && !drop_writes_) it->second.raw = raw & width_mask(it->second.kind);
      return {status_locked(host)};
    }
    case 22:
      ++saves_;
      return {status_locked(host)};
    case 24:
      // Active reporting turns on only when byte 6 is 1, and this frame gets no reply.
      active_report_ = f.data[6] == 1;
      return {};
    default:
      return {};
  }
}

}  // namespace test_support
