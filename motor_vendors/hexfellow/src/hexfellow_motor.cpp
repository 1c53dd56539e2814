/*
 * Carries one drive's SDO traffic and builds its commands on it. The polling side calls
 * process_feedback_frame for frames accepts_frame took; SDO replies go into a bounded queue and
 * heartbeats into a small record. A caller's exchange goes through send_sdo_request, which drops
 * stale replies about the same object before sending. pop_matching_sdo_reply then claims the reply
 * naming that object, looking every 1 ms until its deadline, and sdo_write_raw or sdo_read_raw
 * judges its command byte. Each MIT or position-velocity command first reruns the full enable
 * sequence in ensure_mode_enabled and then writes its objects one acknowledged write at a time.
 */
#include "motor_vendors/hexfellow/hexfellow_motor.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "motor_core/deadline.hpp"
#include "motor_core/units.hpp"
#include "motor_core/wait.hpp"

namespace motor_vendor_hexfellow {

using motor_core::fail;
using motor_core::MotorError;
using namespace std::chrono_literals;

namespace {

// How often a waiting SDO exchange looks for its reply in the queue.
constexpr auto kSdoPoll = 1ms;

// Rounds half away from zero and clamps: 12.5 gives 13, -3 gives 0, 70000 gives 65535, NaN gives
// 0.
uint16_t gain_field(float g) {
  if (std::isnan(g)) return 0;
  return static_cast<uint16_t>(std::clamp(std::round(g), 0.0f, 65535.0f));
}

}  // namespace

HexfellowMitCommand HexfellowMitCommand::from_radians(float position, float velocity, float kp, float kd,
                                                      float torque) {
  HexfellowMitCommand c;
  // Radians become turns: pi gives 0.5. Torque passes through unchanged.
  c.position = position / motor_core::kTwoPi;
  c.velocity = velocity / motor_core::kTwoPi;
  c.torque = torque;
  c.kp = gain_field(kp);
  c.kd = gain_field(kd);
  c.sub6 = kMitSub6;
  return c;
}

HexfellowMitCommand HexfellowMitCommand::zero() {
  HexfellowMitCommand c;
  // Every other field keeps its zero default.
  c.sub6 = kMitSub6;
  return c;
}

HexfellowMotor::HexfellowMotor(uint16_t motor_id, uint16_t feedback_id, std::string model, CanBusPtr bus)
    : model_(std::move(model)), bus_(std::move(bus)), motor_id_(motor_id), feedback_id_(feedback_id) {}

Result<std::shared_ptr<HexfellowMotor>> HexfellowMotor::create(uint16_t motor_id, uint16_t feedback_id,
                                                               std::string model, CanBusPtr bus) {
  // Empty and white-space-only models are refused; feedback_id is not checked.
  if (is_blank(model)) return fail(MotorError::invalid_argument("hexfellow model cannot be empty"));
  if (motor_id < kMinNodeId || motor_id > kMaxNodeId)
    return fail(MotorError::invalid_argument("invalid Hexfellow motor-id " + std::to_string(motor_id) +
                                             ", expected 1..127"));
  // The constructor is private, so the pointer is built from a plain new rather than make_shared.
  return std::shared_ptr<HexfellowMotor>(new HexfellowMotor(motor_id, feedback_id, std::move(model), std::move(bus)));
}

bool HexfellowMotor::accepts_frame(const motor_core::CanFrame& frame) const {
  // An extended frame is refused even when its number matches one of this node's identifiers.
  if (frame.is_extended) return false;
  const uint32_t id = frame.arbitration_id;
  return id == kSdoReplyBase + motor_id_ || id == kHeartbeatBase + motor_id_ || id == kTpdo1Base + motor_id_ ||
         id == kTpdo2Base + motor_id_;
}

Status HexfellowMotor::process_feedback_frame(const motor_core::CanFrame& frame) {
  if (frame.arbitration_id == kSdoReplyBase + motor_id_) {
    auto q = sdo_queue_.lock();
    if (!q) return fail(q.error());
    // With 64 replies queued, the oldest is dropped before the new one is added, so the queue
    // never exceeds kSdoQueueCapacity.
    if ((*q)->size() >= kSdoQueueCapacity) (*q)->pop_front();
    (*q)->push_back(frame.data);
    return {};
  }
  // A heartbeat with no data byte is ignored, and TPDO frames fall through here as a success with
  // no effect.
  if (frame.arbitration_id == kHeartbeatBase + motor_id_ && frame.dlc >= 1) {
    auto hb = heartbeat_.lock();
    if (!hb) return fail(hb.error());
    (*hb)->seen = true;
    (*hb)->state = heartbeat_state(frame.data);
  }
  return {};
}

Status HexfellowMotor::send_sdo_request(const SdoBytes& request) {
  {
    auto q = sdo_queue_.lock();
    if (!q) return fail(q.error());
    // Rebuilds the index from bytes 1-2: bytes 41 60 give 0x6041.
    const uint16_t index = static_cast<uint16_t>(request[1] | request[2] << 8);
    // The lock is released at the end of this block, before the send, so the polling thread can
    // keep queuing replies while the frame goes out.
    std::erase_if(**q, [&](const SdoBytes& r) { return sdo_reply_matches(r, index, request[3]); });
  }
  return bus_->send(encode_sdo_request(motor_id_, request));
}

Result<SdoBytes> HexfellowMotor::pop_matching_sdo_reply(uint16_t index, uint8_t sub, std::chrono::nanoseconds timeout) {
  auto claim = [&]() -> Result<std::optional<SdoBytes>> {
    auto g = sdo_queue_.lock();
    if (!g) return fail(g.error());
    auto& q = **g;
    // Look at the queue front to back; replies about other objects keep their relative order
    // but move behind the ones not looked at, so each request only claims its own answer.
    const std::size_t n = q.size();
    // Each reply is visited once. For the queue [A, B(match), C], A moves to the back and B is
    // returned, leaving [C, A].
    for (std::size_t i = 0; i < n; ++i) {
      SdoBytes r = q.front();
      q.pop_front();
      if (sdo_reply_matches(r, index, sub)) return r;
      q.push_back(r);
    }
    return std::nullopt;
  };
  // Each attempt runs claim once; kSdoPoll spaces the attempts until a reply is found or the
  // deadline passes.
  auto reply = motor_core::wait_for_cached(motor_core::deadline_after(timeout), kSdoPoll, claim);
  if (!reply) return fail(reply.error());
  if (*reply) return **reply;
  return fail(MotorError::timeout(sdo_timeout_text(index, sub)));
}

Status HexfellowMotor::sdo_write_raw(uint16_t index, uint8_t sub, uint32_t value, uint8_t size,
                                     std::chrono::nanoseconds timeout) {
  // A failed send returns at once without waiting for a reply.
  if (auto r = send_sdo_request(encode_sdo_download(index, sub, value, size)); !r) return r;
  auto reply = pop_matching_sdo_reply(index, sub, timeout);
  if (!reply) return fail(reply.error());
  const uint8_t command = sdo_command(*reply);
  if (command == kSdoDownloadAck) return {};
  if (command == kSdoAbort) return fail(MotorError::protocol(sdo_abort_text(index, sub, sdo_value(*reply))));
  // Any other command byte, an upload reply included, counts as an unexpected answer to a write.
  return fail(MotorError::protocol(sdo_unexpected_write_text(command, index, sub)));
}

Result<uint32_t> HexfellowMotor::sdo_read_raw(uint16_t index, std::chrono::nanoseconds timeout) {
  // Only sub-index 0 can be read this way.
  if (auto r = send_sdo_request(encode_sdo_upload(index, 0)); !r) return fail(r.error());
  auto reply = pop_matching_sdo_reply(index, 0, timeout);
  if (!reply) return fail(reply.error());
  const uint8_t command = sdo_command(*reply);
  if (is_upload_reply(command)) return sdo_value(*reply);
  if (command == kSdoAbort) return fail(MotorError::protocol(sdo_abort_text(index, 0, sdo_value(*reply))));
  return fail(MotorError::protocol(sdo_unexpected_read_text(command, index, 0)));
}

Status HexfellowMotor::ensure_mode_enabled(uint8_t mode, std::chrono::nanoseconds timeout) {
  if (auto r = bus_->send(encode_nmt_start(static_cast<uint8_t>(motor_id_))); !r) return r;
  // The node needs a moment after NMT start before it serves SDOs reliably.
  std::this_thread::sleep_for(20ms);
  // The mode goes out as a 1-byte write.
  if (auto r = sdo_write_raw(kModesOfOperation, 0, mode, 1, timeout); !r) return r;
  // CiA 402: shutdown (6) -> switch on (7) -> enable operation (15); the drive needs each state
  // transition to settle before the next controlword is accepted.
  for (uint32_t controlword : {6u, 7u, 15u}) {
    if (auto r = sdo_write_raw(kControlword, 0, controlword, 2, timeout); !r) return r;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

Status HexfellowMotor::command_mit(const HexfellowMitCommand& command, std::chrono::nanoseconds timeout) {
  if (auto r = ensure_mode_enabled(kModeMit, timeout); !r) return r;
  // Position, velocity and torque are each coded as value times 2^21 in 4 bytes, so 0.5 gives
  // 0x00100000. The gains and the sixth field are 2-byte writes.
  const std::pair<uint32_t, uint8_t> fields[] = {
      {static_cast<uint32_t>(turns_to_code(command.position)), 4},
      {static_cast<uint32_t>(turns_to_code(command.velocity)), 4},
      {static_cast<uint32_t>(turns_to_code(command.torque)), 4},
      {command.kp, 2},
      {command.kd, 2},
      {command.sub6, 2},
  };
  uint8_t sub = 1;
  for (const auto& [value, size] : fields) {
    // Fields go to subs 1..6 in array order. A failure stops the loop and leaves the earlier subs
    // already written.
    if (auto r = sdo_write_raw(kMitObject, sub++, value, size, timeout); !r) return r;
  }
  return {};
}

Status HexfellowMotor::command_pos_vel(std::chrono::nanoseconds timeout, float position, float velocity) {
  if (auto r = ensure_mode_enabled(kModePositionVelocity, timeout); !r) return r;
  // Only the magnitude of the velocity is sent: -2 and 2 turns per second both give 0x00400000.
  if (auto r = sdo_write_raw(kProfileVelocity, 0, static_cast<uint32_t>(turns_to_code(std::fabs(velocity))), 4, timeout);
      !r)
    return r;
  if (auto r = sdo_write_raw(kTargetPosition, 0, static_cast<uint32_t>(turns_to_code(position)), 4, timeout); !r)
    return r;
  // Bit 4 (new set-point) rising starts the move; dropping it again readies the next one.
  for (uint32_t controlword : {0x2Fu, 0x3Fu, 0x2Fu}) {
    if (auto r = sdo_write_raw(kControlword, 0, controlword, 2, timeout); !r) return r;
  }
  return {};
}

Result<HexfellowStatus> HexfellowMotor::query_status(std::chrono::nanoseconds timeout) {
  HexfellowStatus s;
  auto mode = sdo_read_raw(kModesOfOperationDisplay, timeout);
  if (!mode) return fail(mode.error());
  // Only the low byte of the reply is kept.
  s.mode_display = static_cast<uint8_t>(*mode & 0xFF);
  auto status = sdo_read_raw(kStatusword, timeout);
  if (!status) return fail(status.error());
  s.statusword = static_cast<uint16_t>(*status & 0xFFFF);
  auto pos = sdo_read_raw(kPositionActual, timeout);
  if (!pos) return fail(pos.error());
  s.position = code_to_turns(*pos);
  auto vel = sdo_read_raw(kVelocityActual, timeout);
  if (!vel) return fail(vel.error());
  s.velocity = code_to_turns(*vel);
  // Not every firmware maps the torque object; its absence must not hide the rest.
  if (auto torque = sdo_read_raw(kTorqueActual, timeout))
    s.torque = static_cast<int16_t>(static_cast<uint16_t>(*torque & 0xFFFF));
  auto hb = heartbeat_.lock();
  if (!hb) return fail(hb.error());
  s.heartbeat_seen = (*hb)->seen;
  // The state reads 0 until a heartbeat has been seen, whatever the record holds.
  s.heartbeat_state = (*hb)->seen ? (*hb)->state : 0;
  return s;
}

Status HexfellowMotor::enable_drive(std::chrono::nanoseconds timeout) {
  return ensure_mode_enabled(kModePositionVelocity, timeout);
}

Status HexfellowMotor::disable_drive(std::chrono::nanoseconds timeout) {
  // Only controlword 6 is written, with no NMT command or mode change.
  return sdo_write_raw(kControlword, 0, 6, 2, timeout);
}

// enable always selects position-velocity mode.
Status HexfellowMotor::enable() { return enable_drive(kControlTimeout); }
Status HexfellowMotor::disable() { return disable_drive(kControlTimeout); }

Status HexfellowMotor::command_mit_radians(float position, float velocity, float kp, float kd, float torque) {
  return command_mit(HexfellowMitCommand::from_radians(position, velocity, kp, kd, torque), kCommandTimeout);
}

Status HexfellowMotor::command_pos_vel_radians(float position, float velocity_limit) {
  // Radians become turns here; command_pos_vel then sends only the magnitude of the velocity
  // limit.
  return command_pos_vel(kCommandTimeout, position / motor_core::kTwoPi, velocity_limit / motor_core::kTwoPi);
}

}  // namespace motor_vendor_hexfellow
