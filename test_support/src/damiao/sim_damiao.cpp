/*
 * Simulates a Damiao motor on CAN from the wire layout: a register map (regs_) with a saved copy
 * (stored_), a state frame built from 16-bit position and 12-bit velocity and torque codes, and an
 * optional SimJoint that moves under a caller-supplied clock. on_frame takes mu_, brings the joint
 * up to the clock's present, then dispatches on the identifier: 0x7FF carries register read,
 * write, save and state requests, the motor id carries MIT and special commands, and motor id +
 * 0x100, + 0x200 and + 0x300 carry three float-based modes. Methods ending in _locked expect mu_
 * to be held already. Encoding scales come from registers 21, 22 and 23, so writing them changes
 * how every later code is read.
 */
#include "test_support/damiao/sim_damiao.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <variant>

namespace test_support {

namespace {

// A model name and its limits; model_limits scans kModels for an exact, case-sensitive match.
struct ModelRow {
  const char* name;
  SimDamiaoMotor::Limits limits;
};

// The simulator's own copy of the model limits (PMAX, VMAX, TMAX as the motor stores them).
constexpr ModelRow kModels[] = {
    {"3507", {12.566f, 50, 5}},    {"4310", {12.5f, 30, 10}},   {"4310P", {12.5f, 50, 10}},
    {"4340", {12.5f, 10, 28}},     {"4340P", {12.5f, 10, 28}},  {"6006", {12.5f, 45, 20}},
    {"8006", {12.5f, 45, 40}},     {"8009", {12.5f, 45, 54}},   {"10010L", {12.5f, 25, 200}},
    {"10010", {12.5f, 20, 200}},   {"H3510", {12.5f, 280, 1}},  {"G6215", {12.5f, 45, 10}},
    {"H6220", {12.5f, 45, 10}},    {"JH11", {12.5f, 10, 12}},   {"6248P", {12.566f, 20, 120}},
};

// Only these register ids get a map entry; reads of any other id go unanswered.
bool rid_exists(uint8_t rid) {
  return rid <= 36 || (rid >= 50 && rid <= 56) || (rid >= 59 && rid <= 65) || rid == 80 || rid == 81;
}
// Registers held as integers; all others hold float bits.
bool rid_is_u32(uint8_t rid) {
  return (rid >= 7 && rid <= 10) || (rid >= 13 && rid <= 16) || rid == 35 || rid == 36;
}
// Writes to registers outside these ranges are counted but never stored or answered.
bool rid_writable(uint8_t rid) { return rid <= 10 || (rid >= 21 && rid <= 35); }

// Assembles four bytes little-endian: {0x01, 0x02, 0x00, 0x00} gives 0x0201.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
float le_f32(const uint8_t* p) { return std::bit_cast<float>(le32(p)); }

// A code of 0..max_code over -limit..+limit (or 0..limit when `from_zero`), back to its value.
double value_of(uint32_t code, uint32_t max_code, double limit, bool from_zero = false) {
  // Example: a kp code of 0x800 (2048) over 0xFFF with limit 500 from zero gives 2048 / 4095 · 500
  // ≈ 250.06; a position code of 0 over 0xFFFF with limit 12.5 gives −12.5.
  const double x = static_cast<double>(code) / max_code;
  return from_zero ? x * limit : (2.0 * x - 1.0) * limit;
}

}  // namespace

// Throws std::invalid_argument for a name not in kModels.
SimDamiaoMotor::Limits SimDamiaoMotor::model_limits(const std::string& model) {
  for (const auto& m : kModels)
    if (model == m.name) return m.limits;
  throw std::invalid_argument("no simulated Damiao model " + model);
}

// Creates every existing register as zero, sets the defaults below, then snapshots them into
// stored_ so a power_cycle before any save restores exactly these values.
SimDamiaoMotor::SimDamiaoMotor(uint16_t motor_id, uint16_t feedback_id, Limits limits)
    : esc_id_(motor_id), mst_id_(feedback_id) {
  for (int r = 0; r <= 255; ++r) {
    const auto rid = static_cast<uint8_t>(r);
    if (rid_exists(rid)) regs_[rid] = Reg{rid_is_u32(rid), rid_writable(rid), 0};
  }
  auto f = [&](uint8_t rid, float v) { regs_[rid].bits = std::bit_cast<uint32_t>(v); };
  auto u = [&](uint8_t rid, uint32_t v) { regs_[rid].bits = v; };
  for (auto& [rid, reg] : regs_)
    if (!reg.is_u32) f(rid, 0.0f);
  f(0, 15.0f);   // UV_Value
  f(1, 0.094f);  // KT_Value
  f(2, 120.0f);  // OT_Value
  f(3, 0.98f);   // OC_Value
  f(4, 10.0f);   // ACC
  f(5, -10.0f);  // DEC
  f(6, 30.0f);   // MAX_SPD
  u(7, feedback_id);
  u(8, motor_id);
  u(9, 0);       // TIMEOUT
  u(10, 1);      // CTRL_MODE: MIT
  u(14, 5013);   // sw_ver
  u(16, 14);     // NPP
  f(20, 10.0f);  // Gr
  // Registers 21..23 are the PMAX, VMAX and TMAX scales that limit_locked reads for every encode
  // and decode.
  f(21, limits.p_max);
  f(22, limits.v_max);
  f(23, limits.t_max);
  f(24, 1000.0f);  // I_BW
  u(35, 4);        // can_br: 1 Mbit/s
  f(60, 24.0f);    // VBus
  stored_ = regs_;
}

// Reads a register as float; regs_.at throws for an absent id.
float SimDamiaoMotor::limit_locked(uint8_t rid) const { return std::bit_cast<float>(regs_.at(rid).bits); }

// Maps x from −limit..+limit onto 0..max_code, rounding and clamping. Example: x = 0, limit 12.5,
// max 0xFFFF gives round(32767.5) = 32768; values past +limit give max_code, and NaN fails c >= 0
// and gives 0.
uint32_t SimDamiaoMotor::code_of(float x, float limit, uint32_t max_code) const {
  const double c = std::round((static_cast<double>(x) + limit) / (2.0 * limit) * max_code);
  if (!(c >= 0)) return 0;
  return static_cast<uint32_t>(std::min<double>(c, max_code));
}

// Every answer goes to the current feedback identifier as a standard 8-byte frame.
CanFrame SimDamiaoMotor::reply(const std::array<uint8_t, 8>& data) const {
  CanFrame f;
  f.arbitration_id = mst_id_;
  f.dlc = 8;
  f.data = data;
  return f;
}

// Byte 0 packs the status in its high nibble and the motor id's low four bits; position is
// big-endian in bytes 1..2; the 12-bit velocity spans byte 3 and the high nibble of byte 4, the
// 12-bit torque the low nibble of byte 4 and byte 5; bytes 6 and 7 are temperatures.
CanFrame SimDamiaoMotor::state_frame_locked() const {
  return reply({static_cast<uint8_t>((status_ << 4) | (esc_id_ & 0x0F)), static_cast<uint8_t>(pos_code_ >> 8),
                static_cast<uint8_t>(pos_code_ & 0xFF), static_cast<uint8_t>(vel_code_ >> 4),
                static_cast<uint8_t>(((vel_code_ & 0x0F) << 4) | (torq_code_ >> 8)),
                static_cast<uint8_t>(torq_code_ & 0xFF), t_mos_, t_rotor_});
}

CanFrame SimDamiaoMotor::state_frame() const {
  std::lock_guard lk(mu_);
  catch_up_locked();
  return state_frame_locked();
}

// The joint wraps at ±PMAX, is limited to VMAX and TMAX, and starts at the currently encoded
// position. The clock is called under mu_, so it must not call back into this motor.
void SimDamiaoMotor::simulate_joint(SimJoint::Params params, std::function<Clock::time_point()> clock) {
  std::lock_guard lk(mu_);
  params.position_range = limit_locked(21);
  params.velocity_limit = limit_locked(22);
  params.torque_limit = limit_locked(23);
  joint_.emplace(params, position_locked());
  clock_ = std::move(clock);
  joint_time_ = clock_();
}

// Advances the joint by the clock time since the previous call and re-encodes all three codes from
// it; without a joint it does nothing. A clock that moves backwards clamps to zero elapsed time.
void SimDamiaoMotor::catch_up_locked() const {
  if (!joint_) return;
  const auto now = clock_();
  const double elapsed = std::chrono::duration<double>(now - joint_time_).count();
  joint_time_ = now;
  // A motor that is not enabled (disabled, or in a fault) applies no torque.
  if (status_ != 1 && !std::holds_alternative<SimJoint::Free>(joint_->current_command()))
    joint_->command(SimJoint::Free{});
  // Nobody asked for a long while: the joint has long settled, or spun on; a minute is plenty.
  joint_->advance(std::clamp(elapsed, 0.0, 60.0));
  // Overwrites any code set directly, including the torque given to set_motion, once a joint is
  // running.
  pos_code_ = code_of(static_cast<float>(joint_->position()), limit_locked(21), 0xFFFF);
  vel_code_ = code_of(static_cast<float>(joint_->velocity()), limit_locked(22), 0xFFF);
  torq_code_ = code_of(static_cast<float>(joint_->torque()), limit_locked(23), 0xFFF);
}

void SimDamiaoMotor::joint_command_locked(SimJoint::Command c) {
  // A motor that is not enabled ignores motion commands (it still answers them).
  if (status_ == 1) joint_->command(c);
}

std::vector<CanFrame> SimDamiaoMotor::on_frame(const CanFrame& frame) {
  std::lock_guard lk(mu_);
  // Extended or short frames are neither counted nor answered.
  if (frame.is_extended || frame.dlc != 8) return {};
  catch_up_locked();
  const auto& d = frame.data;
  const uint32_t id = frame.arbitration_id;
  const float pmax = limit_locked(21), vmax = limit_locked(22);

  // Register requests name the target by its motor id, little-endian in bytes 0..1; requests for
  // other ids are ignored and not counted.
  if (id == 0x7FF) {
    if (d[0] != (esc_id_ & 0xFF) || d[1] != (esc_id_ >> 8)) return {};
    ++frames_seen_;
    const uint8_t rid = d[3];
    switch (d[2]) {
      case 0x33: {
        ++reads_seen_;
        // Every read is counted, but skip_reads_ only consumes reads that would otherwise have
        // been answered.
        if (silent_ || !regs_.contains(rid)) return {};
        if (skip_reads_ > 0) {
          --skip_reads_;
          return {};
        }
        // The reply echoes bytes 0..3 and carries the raw 32 bits little-endian, whatever the
        // register's type.
        const uint32_t b = regs_[rid].bits;
        return {reply({d[0], d[1], 0x33, rid, static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                       static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24)})};
      }
      case 0x55: {
        ++writes_seen_;
        if (silent_) return {};
        auto it = regs_.find(rid);
        if (it == regs_.end() || !it->second.writable) return {};
        if (rid == 10 && ignore_mode_writes_) return {};
        it->second.bits = le32(&d[4]);
        // With ids_follow_writes_ on, a write to register 7 takes effect before reply() runs, so
        // its echo already goes to the new feedback id.
        if (ids_follow_writes_ && rid == 7) mst_id_ = static_cast<uint16_t>(it->second.bits);
        if (ids_follow_writes_ && rid == 8) esc_id_ = static_cast<uint16_t>(it->second.bits);
        return {reply(d)};
      }
      case 0xAA:
        if (silent_) return {};
        // The save copies the live registers; power_cycle restores from this copy.
        stored_ = regs_;
        return {reply(d)};
      case 0xCC:
        if (silent_) return {};
        return {state_frame_locked()};
      default:
        return {};
    }
  }

  if (id == esc_id_) {
    ++frames_seen_;
    // Special commands are FF in bytes 0..6 with the command in byte 7; any other frame is an MIT
    // command.
    const bool special = std::all_of(d.begin(), d.begin() + 7, [](uint8_t b) { return b == 0xFF; });
    if (special && d[7] == 0xFC) {
      // Status 8 and above is a fault: enable and disable leave it alone, and only FB returns it
      // to 0.
      if (status_ < 8) status_ = 1;
      // Enabled, it holds no command until it gets one.
      if (joint_) joint_->command(SimJoint::Free{});
    } else if (special && d[7] == 0xFD) {
      if (status_ < 8) status_ = 0;
    } else if (special && d[7] == 0xFE) {
      // Zeroing sets the middle code; with a joint, the catch-up at the end re-encodes from its
      // new position.
      pos_code_ = code_of(0.0f, pmax, 0xFFFF);
      if (joint_) joint_->place(0.0, joint_->velocity());
    } else if (special && d[7] == 0xFB) {
      if (status_ >= 8) status_ = 0;
    } else if (joint_) {
      const double tmax = limit_locked(23);
      // MIT fields: 16-bit position over ±PMAX, 12-bit velocity over ±VMAX, kp over 0..500, kd
      // over 0..5, torque over ±TMAX.
      joint_command_locked(SimJoint::Impedance{
          value_of(uint32_t{d[0]} << 8 | d[1], 0xFFFF, pmax), value_of(uint32_t{d[2]} << 4 | d[3] >> 4, 0xFFF, vmax),
          value_of((uint32_t{d[3]} & 0x0F) << 8 | d[4], 0xFFF, 500.0, true),
          value_of(uint32_t{d[5]} << 4 | d[6] >> 4, 0xFFF, 5.0, true),
          value_of((uint32_t{d[6]} & 0x0F) << 8 | d[7], 0xFFF, tmax)});
    } else {
      // MIT target mirrored as the reached state (same scaling on both sides of the wire).
      pos_code_ = uint32_t{d[0]} << 8 | d[1];
      // Without a joint the codes are copied straight from the request; kp and kd are dropped.
      vel_code_ = uint32_t{d[2]} << 4 | d[3] >> 4;
      torq_code_ = (uint32_t{d[6]} & 0x0F) << 8 | d[7];
    }
  } else if (id == esc_id_ + 0x100u) {
    ++frames_seen_;
    if (joint_) {
      // Two little-endian floats: target position, then velocity limit.
      joint_command_locked(SimJoint::Position{le_f32(&d[0]), le_f32(&d[4])});
    } else {
      pos_code_ = code_of(le_f32(&d[0]), pmax, 0xFFFF);
      vel_code_ = code_of(le_f32(&d[4]), vmax, 0xFFF);
    }
  } else if (id == esc_id_ + 0x200u) {
    ++frames_seen_;
    if (joint_) joint_command_locked(SimJoint::Velocity{le_f32(&d[0])});
    else vel_code_ = code_of(le_f32(&d[0]), vmax, 0xFFF);
  } else if (id == esc_id_ + 0x300u) {
    ++frames_seen_;
    // The joint moves as in position-velocity mode; the current ratio is not simulated.
    if (joint_) joint_command_locked(SimJoint::Position{le_f32(&d[0]), (d[4] | d[5] << 8) / 100.0});
    else pos_code_ = code_of(le_f32(&d[0]), pmax, 0xFFFF);
  } else {
    // Other identifiers are neither counted nor answered.
    return {};
  }
  // A silent motor still applies the command; the second catch-up makes the reply show the state
  // after it.
  if (silent_) return {};
  catch_up_locked();
  return {state_frame_locked()};
}

void SimDamiaoMotor::set_silent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}
void SimDamiaoMotor::set_ignore_mode_writes(bool ignore) {
  std::lock_guard lk(mu_);
  ignore_mode_writes_ = ignore;
}
void SimDamiaoMotor::skip_register_reads(int count) {
  std::lock_guard lk(mu_);
  skip_reads_ = count;
}
void SimDamiaoMotor::set_ids_follow_writes(bool follow) {
  std::lock_guard lk(mu_);
  ids_follow_writes_ = follow;
}
// Registers revert to the last save, or the constructor defaults; ids are re-read from registers 7
// and 8; the motor comes up disabled. The joint is left as it was.
void SimDamiaoMotor::power_cycle() {
  std::lock_guard lk(mu_);
  regs_ = stored_;
  mst_id_ = static_cast<uint16_t>(regs_[7].bits);
  esc_id_ = static_cast<uint16_t>(regs_[8].bits);
  status_ = 0;
}

void SimDamiaoMotor::set_status(uint8_t status) {
  std::lock_guard lk(mu_);
  // Only the low nibble is kept, since the state frame has four bits for it.
  status_ = status & 0x0F;
}
void SimDamiaoMotor::set_motion(float pos, float vel, float torq) {
  std::lock_guard lk(mu_);
  if (joint_) {
    // Catches up first so time already elapsed is not applied after the placement.
    catch_up_locked();
    joint_->place(pos, vel);
  }
  pos_code_ = code_of(pos, limit_locked(21), 0xFFFF);
  vel_code_ = code_of(vel, limit_locked(22), 0xFFF);
  torq_code_ = code_of(torq, limit_locked(23), 0xFFF);
}
void SimDamiaoMotor::set_temperatures(uint8_t t_mos, uint8_t t_rotor) {
  std::lock_guard lk(mu_);
  t_mos_ = t_mos;
  t_rotor_ = t_rotor;
}
uint8_t SimDamiaoMotor::status() const {
  std::lock_guard lk(mu_);
  return status_;
}
float SimDamiaoMotor::position() const {
  std::lock_guard lk(mu_);
  catch_up_locked();
  return position_locked();
}
float SimDamiaoMotor::position_locked() const {
  const float pmax = limit_locked(21);
  // Inverse of code_of: code 0 gives −PMAX and 65535 gives +PMAX.
  return static_cast<float>(-pmax + 2.0 * pmax * pos_code_ / 65535.0);
}

void SimDamiaoMotor::set_register_f32(uint8_t rid, float v) {
  std::lock_guard lk(mu_);
  // regs_.at throws std::out_of_range for a register id that does not exist.
  regs_.at(rid).bits = std::bit_cast<uint32_t>(v);
}
void SimDamiaoMotor::set_register_u32(uint8_t rid, uint32_t v) {
  std::lock_guard lk(mu_);
  regs_.at(rid).bits = v;
}
float SimDamiaoMotor::register_f32(uint8_t rid) const {
  std::lock_guard lk(mu_);
  return std::bit_cast<float>(regs_.at(rid).bits);
}
uint32_t SimDamiaoMotor::register_u32(uint8_t rid) const {
  std::lock_guard lk(mu_);
  return regs_.at(rid).bits;
}
bool SimDamiaoMotor::has_register(uint8_t rid) const {
  std::lock_guard lk(mu_);
  return regs_.contains(rid);
}

uint16_t SimDamiaoMotor::motor_id() const {
  std::lock_guard lk(mu_);
  return esc_id_;
}
uint16_t SimDamiaoMotor::feedback_id() const {
  std::lock_guard lk(mu_);
  return mst_id_;
}
int SimDamiaoMotor::frames_seen() const {
  std::lock_guard lk(mu_);
  return frames_seen_;
}
int SimDamiaoMotor::register_reads_seen() const {
  std::lock_guard lk(mu_);
  return reads_seen_;
}
int SimDamiaoMotor::register_writes_seen() const {
  std::lock_guard lk(mu_);
  return writes_seen_;
}

}  // namespace test_support
