/*
 * Drives one RobStride motor. Commands are encoded by the protocol helpers and sent as extended
 * frames, while replies arrive only through process_feedback_frame, which fills the state, fault,
 * ping and parameter caches and bumps the status and frame counters. Waiting calls never read the
 * bus: they clear a cache or note a counter, send, then poll with wait_for_cached until a
 * deadline. Most waits walk host_ids() in order with a floor-raised wait per host, so a silent
 * motor costs up to four full waits. Composite moves run their steps in order and stop at the
 * first error, leaving earlier writes in effect.
 */
#include "motor_vendors/robstride/robstride_motor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "motor_core/controller.hpp"
#include "motor_core/deadline.hpp"
#include "motor_core/wait.hpp"
#include "motor_vendors/robstride/robstride_models.hpp"
#include "motor_core/text.hpp"

namespace motor_vendor_robstride {

using motor_core::fail;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr std::array<uint8_t, 8> kZeros{};
constexpr uint8_t kFullDlc = 8;

// Acknowledgement waits poll the counters every 4 ms, ping and parameter waits the caches every
// 8 ms: fine enough to answer promptly, coarse enough not to contend with the polling thread.
constexpr milliseconds kAckPoll{4};
constexpr milliseconds kReplyPoll{8};

// Minimum waits per host id: a shorter caller time-out is raised to these, so that a slow answer
// on the right host is not taken for silence and the next host tried too early.
constexpr milliseconds kStatusAckMinWait{120};
constexpr milliseconds kPingMinWait{120};
constexpr milliseconds kParamMinWait{150};
constexpr milliseconds kControlAck{240};
constexpr milliseconds kZeroAck{320};
constexpr milliseconds kSaveWait{500};
constexpr milliseconds kSetIdPing{140};

// The caller's time-out cut to whole milliseconds and raised to `floor` when smaller.
milliseconds at_least(nanoseconds t, milliseconds floor) {
  // Zero or negative waits count as zero and sub-millisecond parts are dropped before the floor
  // applies: 50 ms with a 120 ms floor becomes 120 ms, 1.9 ms becomes 1 ms and then 120 ms, and
  // 300 ms stays 300 ms.
  const int64_t ms = t.count() <= 0 ? 0 : t.count() / 1'000'000;
  return milliseconds(std::max<int64_t>(ms, floor.count()));
}

std::string param_hex(uint16_t index) { return "0x" + motor_core::hex_upper(index, 4); }

// Shared by create, ping_with_host_id and get_parameter_with_host_id for any host id above 255.
MotorError host_id_error(uint16_t host) {
  return MotorError::invalid_argument("RobStride feedback_id/host_id must be in 0..255, got " + std::to_string(host));
}

}  // namespace

std::chrono::milliseconds write_ack_timeout() {
  // The function-local static is initialised once under the language's rules, so changing the
  // variable after the first parameter write has no effect for the rest of the process.
  static const milliseconds value = [] {
    const auto v = motor_core::env_u64("QUILLOMARIN_ROBSTRIDE_WRITE_ACK_TIMEOUT_MS");
    if (!v) return milliseconds(0);
    // Keep the nanosecond form of the wait representable; anything this long never ends anyway.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
    // kMaxMs is 9223372036854 ms; a larger setting is clamped to it.
    return milliseconds(static_cast<int64_t>(std::min(*v, kMaxMs)));
  }();
  return value;
}

std::string control_mode_verify_error(int8_t mode, std::optional<int8_t> observed,
                                      const std::optional<std::string>& last_error) {
  std::string out = "control mode verify failed: expected " + std::to_string(mode) + ", got ";
  out += observed ? "Some(" + std::to_string(*observed) + ")" : "None";
  out += ", last_error=";
  if (!last_error) {
    out += "None";
  } else {
    out += "Some(\"";
    // Quotes and backslashes are escaped, so an error text of bad "x" appears as Some("bad
    // \"x\"").
    for (char c : *last_error) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\")";
  }
  return out;
}

Result<std::shared_ptr<RobstrideMotor>> RobstrideMotor::create(uint16_t motor_id, uint16_t feedback_id,
                                                               std::string_view model, CanBusPtr bus) {
  // Ids are checked before the model, so a bad id is reported even for an unknown model; motor_id
  // 0 and 256 are rejected, while feedback_id accepts 0.
  if (motor_id < kMinMotorId || motor_id > kMaxMotorId)
    return fail(MotorError::invalid_argument("RobStride motor_id must be in 1..255, got " + std::to_string(motor_id)));
  if (feedback_id > kMaxHostId) return fail(host_id_error(feedback_id));
  const motor_core::ModelSpec* row = robstride_catalog().get(model);
  if (!row) return fail(MotorError::invalid_argument("unknown RobStride model: " + std::string(model)));
  // The catalogue row gives p_max, v_max and t_max; the gain ceilings come from the separate name
  // rule, e.g. rs-04 gets kp 5000 and kd 100.
  const GainLimits gains = robstride_gain_limits(model);
  // Token is private, so only the class can make one; the constructor is public only so that
  // make_shared can reach it.
  return std::make_shared<RobstrideMotor>(Token{}, motor_id, feedback_id, std::string(model), std::move(bus),
                                          row->p_max, row->v_max, row->t_max, gains.kp_max, gains.kd_max);
}

RobstrideMotor::RobstrideMotor(Token, uint16_t motor_id, uint16_t feedback_id, std::string model, CanBusPtr bus,
                               float p_max, float v_max, float t_max, float kp_max, float kd_max)
    : model_(std::move(model)),
      bus_(std::move(bus)),
      p_max_(p_max),
      v_max_(v_max),
      t_max_(t_max),
      kp_max_(kp_max),
      kd_max_(kd_max),
      motor_id_(motor_id),
      feedback_id_(feedback_id) {}

std::vector<uint16_t> RobstrideMotor::host_ids() const {
  // 0xFD is the factory host id, 0xFF and 0xFE the other usual ones. Only adjacent repeats are
  // dropped: a feedback id of 0xFF or 0xFE stays first and is tried again later in the list.
  std::vector<uint16_t> ids{feedback_id_};
  // Examples: feedback_id 0x05 gives 05, FD, FF, FE; 0xFD gives FD, FF, FE; 0xFF gives FF, FD, FF,
  // FE.
  for (uint16_t h : {uint16_t{0xFD}, uint16_t{0xFF}, uint16_t{0xFE}})
    if (ids.back() != h) ids.push_back(h);
  return ids;
}

Status RobstrideMotor::send_frame(uint32_t id, const std::array<uint8_t, 8>& data, uint8_t dlc) {
  CanFrame f;
  f.arbitration_id = id;
  // Every frame is flagged extended for the 29-bit identifier; the caller's DLC is passed through,
  // as set_zero_position does with 1.
  f.is_extended = true;
  f.dlc = dlc;
  f.data = data;
  return bus_->send(f);
}

Status RobstrideMotor::send_with_counter_ack(uint32_t comm, const std::array<uint8_t, 8>& data, uint8_t dlc,
                                             nanoseconds wait, const std::atomic<uint64_t>& counter,
                                             const std::string& timeout_text) {
  // Each host gets the full wait, so four hosts at 120 ms can take about 480 ms before the
  // time-out error; a failed send returns at once without trying further hosts.
  for (uint16_t host : host_ids()) {
    // The counter is sampled before each send, so only a frame processed after this point can
    // raise it above the snapshot.
    const uint64_t before = counter.load();
    if (auto s = send_frame(make_identifier(comm, host, motor_id_), data, dlc); !s) return s;
    auto counted = [&] { return counter.load() > before ? std::optional(true) : std::nullopt; };
    if (motor_core::wait_for_cached(motor_core::deadline_after(wait), kAckPoll, counted)) return {};
  }
  return fail(MotorError::timeout(timeout_text));
}

// A 10 ms request becomes 120 ms per host, while enable's 240 ms stays 240 ms.
Status RobstrideMotor::send_with_status_ack(uint32_t comm, const std::array<uint8_t, 8>& data, uint8_t dlc,
                                            nanoseconds timeout) {
  // Any status frame from this motor counts: the motor answers every accepted command with one.
  return send_with_counter_ack(comm, data, dlc, at_least(timeout, kStatusAckMinWait), status_count_,
                               "control ack timeout: comm_type=" + std::to_string(comm));
}

// Enable and disable both send eight zero bytes and differ only in communication type, 3 or 4.
Status RobstrideMotor::enable() { return send_with_status_ack(comm_type::kEnable, kZeros, kFullDlc, kControlAck); }

Status RobstrideMotor::disable() { return send_with_status_ack(comm_type::kStop, kZeros, kFullDlc, kControlAck); }

Status RobstrideMotor::clear_error() {
  if (auto s = send_with_status_ack(comm_type::kStop, encode_clear_fault(), kFullDlc, kControlAck); !s) return s;
  // The cached fault report is dropped only after the clear is acknowledged, so
  // latest_fault_report stays empty until a new type 21 frame arrives; a failed ack leaves the old
  // report in place.
  auto g = fault_report_.lock();
  if (!g) return fail(g.error());
  **g = std::nullopt;
  return {};
}

Status RobstrideMotor::set_zero_position() {
  // The set-zero frame carries only one data byte and gets a longer 320 ms ack; zero_sta is then
  // written as U8 1, acknowledged or not according to write_ack_timeout.
  if (auto s = send_with_status_ack(comm_type::kSetZero, encode_set_zero(), 1, kZeroAck); !s) return s;
  return write_parameter(kParamZeroSta, ParameterValue::U8(1));
}

// With four hosts a silent motor holds the caller about 2 s.
Status RobstrideMotor::save_parameters() {
  // Any frame from the motor counts as the answer to a save, and storing takes a while: a fixed
  // 500 ms per host id whatever the caller would like.
  return send_with_counter_ack(comm_type::kSave, encode_save_parameters(), kFullDlc, kSaveWait, frame_count_,
                               "response ack timeout: comm_type=22");
}

Status RobstrideMotor::set_device_id(uint8_t new_id) {
  // Zero is refused here before any ping is sent.
  if (new_id == 0) return fail(MotorError::invalid_argument("RobStride new_device_id must be in 1..255, got 0"));
  // The change is addressed by the device's unique identifier, which only a ping reply tells.
  auto reply = ping(kSetIdPing);
  if (!reply) return fail(reply.error());
  // Sent once without acknowledgement and always with feedback_id as host, whichever host answered
  // the ping; motor 3 with feedback_id 0xFD moved to 9 gets field 0x09FD and identifier
  // 0x0709FD03.
  return send_frame(make_identifier(comm_type::kSetDeviceId, set_device_id_field(new_id, feedback_id_), motor_id_),
                    reply->unique_id, kFullDlc);
}

Status RobstrideMotor::set_active_report(bool on) {
  // No acknowledgement is awaited and only feedback_id is used as host.
  return send_frame(make_identifier(comm_type::kActiveReport, feedback_id_ & 0xFF, motor_id_),
                    encode_active_report(on), kFullDlc);
}

Status RobstrideMotor::send_cmd_mit(float position, float velocity, float kp, float kd, float torque) {
  // Scaled against this model's limits from create; the torque code travels in identifier bits
  // 23..8 rather than the data, and no reply is awaited.
  const EncodedMit cmd =
      encode_mit_command(position, velocity, kp, kd, torque, p_max_, v_max_, t_max_, kp_max_, kd_max_);
  return send_frame(make_identifier(comm_type::kMit, cmd.torque_code, motor_id_), cmd.data, kFullDlc);
}

Result<RobstridePingReply> RobstrideMotor::ping_with_host_id(uint16_t host_id, nanoseconds timeout) {
  if (host_id > kMaxHostId) return fail(host_id_error(host_id));
  {
    // The reply cache is cleared before sending so that a reply from an earlier ping cannot
    // satisfy this one; any ping reply from this motor processed afterwards does.
    auto g = ping_reply_.lock();
    if (!g) return fail(g.error());
    **g = std::nullopt;
  }
  if (auto s = send_frame(make_identifier(comm_type::kPing, host_id, motor_id_), kZeros, kFullDlc); !s)
    return fail(s.error());
  auto cached_reply = [&]() -> Result<std::optional<RobstridePingReply>> {
    auto g = ping_reply_.lock();
    if (!g) return fail(g.error());
    return **g;
  };
  // The timeout is used as given, with no floor; an error reading the cache comes back as an
  // error, and an empty result means no reply before the deadline.
  auto reply = motor_core::wait_for_cached(motor_core::deadline_after(timeout), kReplyPoll, cached_reply);
  if (!reply) return fail(reply.error());
  if (*reply) return **reply;
  return fail(MotorError::timeout("ping " + std::to_string(motor_id_) + " timed out for host_id 0x" +
                                  motor_core::hex_upper(host_id)));
}

Result<RobstridePingReply> RobstrideMotor::ping(nanoseconds timeout) {
  const milliseconds wait = at_least(timeout, kPingMinWait);
  // The first reply wins; each host's error, lock failures included, is dropped in favour of one
  // generic time-out, so ping(50 ms) with feedback_id 5 may wait up to 4 × 120 ms.
  for (uint16_t host : host_ids())
    if (auto r = ping_with_host_id(host, wait)) return r;
  return fail(MotorError::timeout("ping " + std::to_string(motor_id_) + " timed out"));
}

bool RobstrideMotor::accepts_frame(const CanFrame& frame) const {
  if (!frame.is_extended) return false;
  const uint32_t comm = identifier_comm_type(frame.arbitration_id);
  if (comm != comm_type::kPing && comm != comm_type::kStatus && comm != comm_type::kParamRead &&
      comm != comm_type::kFaultReport)
    return false;
  // The motor's own id is matched in bits 15..8, not feedback_id; frames of any other type are
  // refused above.
  return identifier_source_id(frame.arbitration_id) == motor_id_;
}

Status RobstrideMotor::process_feedback_frame(const CanFrame& frame) {
  // Counted first, for every frame handed in, even when a cache lock below fails; save_parameters
  // waits on this count.
  frame_count_.fetch_add(1);
  switch (identifier_comm_type(frame.arbitration_id)) {
    case comm_type::kPing: {
      auto g = ping_reply_.lock();
      if (!g) return fail(g.error());
      **g = decode_ping_reply(frame);
      break;
    }
    case comm_type::kStatus: {
      {
        auto g = state_.lock();
        if (!g) return fail(g.error());
        **g = decode_status(frame, p_max_, v_max_, t_max_);
      }
      // The count rises only after the new state is stored, so a waiter that sees it move finds
      // the fresh state in latest_state.
      status_count_.fetch_add(1);
      break;
    }
    case comm_type::kParamRead: {
      auto g = param_state_.lock();
      if (!g) return fail(g.error());
      // A reply is filed under the index it names itself, and answers the pending read only when
      // that is the pending index. A late reply to an earlier read that timed out must never
      // become the value of the next read, decoded with the wrong type.
      const uint16_t index = decode_parameter_index(frame.data);
      if ((*g)->pending == index) (*g)->pending.reset();
      const auto info = parameter_info(index);
      // An index missing from the table is still cached, decoded as U32.
      const ParameterType type = info ? info->type : ParameterType::U32;
      (*g)->values.insert_or_assign(index, decode_parameter_value(type, frame.data));
      break;
    }
    case comm_type::kFaultReport: {
      auto g = fault_report_.lock();
      if (!g) return fail(g.error());
      **g = decode_fault_report(frame.data);
      break;
    }
    // Any other type changes only frame_count_.
    default:
      break;
  }
  return {};
}

std::optional<RobstrideFeedbackState> RobstrideMotor::latest_state() {
  auto g = state_.lock();
  if (!g) return std::nullopt;
  return **g;
}

std::optional<RobstrideFaultReport> RobstrideMotor::latest_fault_report() {
  auto g = fault_report_.lock();
  if (!g) return std::nullopt;
  return **g;
}

std::optional<ParameterValue> RobstrideMotor::cached_parameter(uint16_t index) {
  auto g = param_state_.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->values.find(index);
  if (it == (*g)->values.end()) return std::nullopt;
  return it->second;
}

// ---- parameters ----

Result<ParameterValue> RobstrideMotor::get_parameter_with_host_id(uint16_t index, uint16_t host_id,
                                                                  nanoseconds timeout) {
  // Host ids above 255 are refused before the cache is touched.
  if (host_id > kMaxHostId) return fail(host_id_error(host_id));
  {
    // Forget the old value first so that only a reply to this read can satisfy it.
    auto g = param_state_.lock();
    if (!g) return fail(g.error());
    (*g)->values.erase(index);
    (*g)->pending = index;
  }
  // The reply is matched by the index it echoes, not by the host it went to, and the wait below
  // uses timeout with no floor.
  if (auto s = send_frame(make_identifier(comm_type::kParamRead, host_id, motor_id_), encode_parameter_read(index),
                          kFullDlc);
      !s)
    return fail(s.error());
  auto cached_value = [&]() -> Result<std::optional<ParameterValue>> {
    auto g = param_state_.lock();
    if (!g) return fail(g.error());
    auto it = (*g)->values.find(index);
    if (it == (*g)->values.end()) return std::nullopt;
    return it->second;
  };
  // The wait ends only when a value appears under this exact index; replies to other indexes filed
  // meanwhile do not end it.
  auto value = motor_core::wait_for_cached(motor_core::deadline_after(timeout), kReplyPoll, cached_value);
  if (!value) return fail(value.error());
  if (*value) return **value;
  return fail(MotorError::timeout("parameter " + param_hex(index) + " not received within " +
                                  motor_core::format_duration(timeout) + " for host_id 0x" +
                                  motor_core::hex_upper(host_id)));
}

Result<ParameterValue> RobstrideMotor::get_parameter(uint16_t index, nanoseconds timeout) {
  const milliseconds wait = at_least(timeout, kParamMinWait);
  // Every host gets at least 150 ms, yet the final error quotes the caller's own timeout, e.g. 20
  // ms after up to four 150 ms waits.
  for (uint16_t host : host_ids())
    if (auto r = get_parameter_with_host_id(index, host, wait)) return r;
  return fail(MotorError::timeout("parameter " + param_hex(index) + " not received within " +
                                  motor_core::format_duration(timeout)));
}

Result<int8_t> RobstrideMotor::get_parameter_i8(uint16_t index, nanoseconds timeout) {
  auto r = get_parameter(index, timeout);
  if (!r) return fail(r.error());
  // A wrong type is a protocol error rather than a time-out; an index outside the table is decoded
  // as U32 and so always fails here.
  if (auto v = r->as_i8()) return *v;
  return fail(MotorError::protocol("parameter " + param_hex(index) + " is not i8"));
}

Result<float> RobstrideMotor::get_parameter_f32(uint16_t index, nanoseconds timeout) {
  auto r = get_parameter(index, timeout);
  if (!r) return fail(r.error());
  if (auto v = r->as_f32()) return *v;
  return fail(MotorError::protocol("parameter " + param_hex(index) + " is not f32"));
}

Status RobstrideMotor::write_parameter(uint16_t index, const ParameterValue& value) {
  // The value is checked against the table before anything is sent, so an unknown index or
  // mistyped value fails with no frame on the bus.
  auto payload = encode_parameter_value(index, value);
  if (!payload) return fail(payload.error());
  const auto data = encode_parameter_write(index, *payload);
  const milliseconds ack = write_ack_timeout();
  // With an ack time-out set the write goes through the host walk: an unanswered write is sent
  // again once per host id, each waiting at least 120 ms, and any status frame counts as its ack.
  if (ack.count() > 0) return send_with_status_ack(comm_type::kParamWrite, data, kFullDlc, ack);
  // Without an ack one frame goes out with feedback_id as host; success only means the bus
  // accepted it.
  return send_frame(make_identifier(comm_type::kParamWrite, feedback_id_ & 0xFF, motor_id_), data, kFullDlc);
}

Status RobstrideMotor::set_velocity_target(float velocity) {
  // Only spd_ref is written; the run mode is neither checked nor changed.
  return write_parameter(kParamSpdRef, ParameterValue::F32(velocity));
}

Status RobstrideMotor::ensure_control_mode(int8_t mode, nanoseconds timeout) {
  const nanoseconds read_timeout = timeout > kParamMinWait ? timeout : nanoseconds(kParamMinWait);

  // A read failure or a non-I8 value falls through to the full switch rather than failing; a match
  // returns without touching the motor.
  if (auto r = get_parameter(kParamRunMode, read_timeout); r && r->as_i8() == mode) return {};

  // The run mode is changed on a stopped motor; it is left stopped, callers enable it again.
  std::optional<std::string> last_error;
  // An unacknowledged stop is only recorded in last_error; the switch is still attempted after a
  // 60 ms pause.
  if (auto s = send_with_status_ack(comm_type::kStop, kZeros, kFullDlc, kControlAck); !s) last_error = s.error().text();
  std::this_thread::sleep_for(milliseconds(60));

  std::optional<int8_t> observed;
  // Three write-and-read-back rounds with 30 ms pauses; a failed write skips its read-back. Mode 2
  // read back as 0 each time ends with the header's example text.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto w = write_parameter(kParamRunMode, ParameterValue::I8(mode)); !w) {
      last_error = w.error().text();
      std::this_thread::sleep_for(milliseconds(30));
      continue;
    }
    std::this_thread::sleep_for(milliseconds(30));
    auto r = get_parameter(kParamRunMode, read_timeout);
    if (r) {
      if (auto v = r->as_i8()) {
        if (*v == mode) return {};
        // A wrong value read back clears any earlier error, so the message shows it with
        // last_error=None; a later failure sets last_error again but keeps observed.
        observed = *v;
        last_error.reset();
      } else {
        last_error = "parameter 0x7005 is not i8";
      }
    } else {
      last_error = r.error().text();
    }
    std::this_thread::sleep_for(milliseconds(30));
  }
  return fail(MotorError::protocol(control_mode_verify_error(mode, observed, last_error)));
}

Status RobstrideMotor::send_position_target(float position, float velocity_limit, std::optional<float> gain) {
  // Negative limits are written as their magnitude, -3 becoming 3; with a limit of 0 and no gain
  // only loc_ref is written. The gain has no such check.
  if (limit_counts(velocity_limit))
    if (auto s = write_parameter(kParamLimitSpd, ParameterValue::F32(std::fabs(velocity_limit))); !s) return s;
  if (gain)
    if (auto s = write_parameter(kParamLocKp, ParameterValue::F32(*gain)); !s) return s;
  return write_parameter(kParamLocRef, ParameterValue::F32(position));
}

Status RobstrideMotor::set_can_timeout_ms(uint32_t timeout_ms) {
  return write_parameter(kParamCanTimeout, ParameterValue::U32(timeout_ms));
}

// Limits count only when they would mean something to the motor.
bool limit_counts(float limit) { return std::isfinite(limit) && limit != 0.0f; }

// ---- moves used by the C library ----

Status RobstrideMotor::set_mode(int8_t mode) { return write_parameter(kParamRunMode, ParameterValue::I8(mode)); }

Status RobstrideMotor::send_cmd_pos_vel(float position, float velocity_limit) {
  // The motor is neither enabled nor checked; if the run-mode write fails nothing else is sent.
  if (auto s = set_mode(kRunModeProfilePosition); !s) return s;
  return send_position_target(position, velocity_limit);
}

Status RobstrideMotor::send_cmd_pos_vel_pp(float position, float velocity, float acceleration) {
  if (auto s = set_mode(kRunModeProfilePosition); !s) return s;
  // The motor only follows loc_ref while enabled, and enabling is what confirms it is listening.
  if (auto s = enable(); !s) return s;
  // E.g. velocity -2 and acceleration NaN: vel_max gets 2 and acc_set is left unchanged.
  if (limit_counts(velocity))
    if (auto s = write_parameter(kParamVelMax, ParameterValue::F32(std::fabs(velocity))); !s) return s;
  if (limit_counts(acceleration))
    if (auto s = write_parameter(kParamAccSet, ParameterValue::F32(std::fabs(acceleration))); !s) return s;
  return write_parameter(kParamLocRef, ParameterValue::F32(position));
}

Status RobstrideMotor::send_cmd_pos_vel_csp(float position, float velocity) {
  if (auto s = set_mode(kRunModeCyclicPosition); !s) return s;
  if (auto s = enable(); !s) return s;
  // Unlike the profile move, the speed limit goes to limit_spd through send_position_target, with
  // no gain, after enabling.
  return send_position_target(position, velocity);
}

}  // namespace motor_vendor_robstride
