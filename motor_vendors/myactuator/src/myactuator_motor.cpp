/*
 * Turns each MyActuatorMotor command into one frame from the protocol encoders and sends it on the
 * motor's bus, then files the replies routed to it into three separately locked caches.
 * accepts_frame selects standard frames on the resolved reply identifier. process_feedback_frame
 * tries the status, version-date and control-mode decoders and stores the first one that matches.
 * The latest_* readers copy a cache out, and await_version_date polls the version cache until a
 * date appears or the deadline passes.
 */
#include "motor_vendors/myactuator/myactuator_motor.hpp"

#include <algorithm>
#include <utility>

#include "motor_core/deadline.hpp"
#include "motor_core/wait.hpp"

namespace motor_vendor_myactuator {

using motor_core::fail;
using motor_core::MotorError;

namespace {

// The time between reads of the version cache in await_version_date. The wait sends nothing, so
// this only sets how soon a cached date is seen.
constexpr auto kVersionPollInterval = std::chrono::milliseconds(8);

// Copies a cache out; a broken lock reads as "nothing received yet".
template <class T>
std::optional<T> read_cache(motor_core::Guarded<std::optional<T>>& cache) {
  auto g = cache.lock();
  if (!g) return std::nullopt;
  // Returns a copy of the cached optional, so the caller never holds the lock. The copy is empty
  // until the first matching reply has been stored.
  return **g;
}

template <class T>
Status store_cache(motor_core::Guarded<std::optional<T>>& cache, T value) {
  auto g = cache.lock();
  // Unlike read_cache, a broken lock here is an error, and process_feedback_frame passes it back
  // to its caller.
  if (!g) return fail(g.error());
  **g = std::move(value);
  return {};
}

}  // namespace

Result<std::shared_ptr<MyActuatorMotor>> MyActuatorMotor::create(uint16_t motor_id, uint16_t feedback_id,
                                                                 std::string model, CanBusPtr bus) {
  // Both 0 and 33 are refused, so every frame this class encodes goes to an identifier from 0x141
  // to 0x160.
  if (motor_id < kMinMotorId || motor_id > kMaxMotorId)
    return fail(MotorError::invalid_argument("MyActuator motor_id out of range [1,32]: " + std::to_string(motor_id)));
  // A feedback_id of 0 becomes 0x240 + motor_id, so motor 5 answers on 0x245. A nonzero value is
  // kept as given, and accepts_frame compares frames against this resolved value.
  feedback_id = reply_id(motor_id, feedback_id);
  return std::shared_ptr<MyActuatorMotor>(new MyActuatorMotor(motor_id, feedback_id, std::move(model), std::move(bus)));
}

// The frame has the code in byte 0 on 0x140 + motor_id, and the returned Status is only the bus's
// send result.
Status MyActuatorMotor::send_simple(uint8_t code) { return bus_->send(encode_simple(motor_id_, code)); }

// enable and release_brake send identical 0x77 frames, and disable and shutdown_motor send
// identical 0x80 frames.
Status MyActuatorMotor::enable() { return send_simple(kCmdReleaseBrake); }
Status MyActuatorMotor::disable() { return send_simple(kCmdShutdown); }
Status MyActuatorMotor::release_brake() { return send_simple(kCmdReleaseBrake); }
Status MyActuatorMotor::shutdown_motor() { return send_simple(kCmdShutdown); }
Status MyActuatorMotor::stop_motor() { return send_simple(kCmdStop); }
Status MyActuatorMotor::request_status() { return send_simple(kCmdReadStatus); }
Status MyActuatorMotor::request_control_mode() { return send_simple(kCmdReadControlMode); }
Status MyActuatorMotor::request_version_date() { return send_simple(kCmdReadVersionDate); }
Status MyActuatorMotor::request_multi_turn_angle() { return send_simple(kCmdReadMultiTurnAngle); }
Status MyActuatorMotor::set_current_position_as_zero() { return send_simple(kCmdSetZeroHere); }

Status MyActuatorMotor::send_current_setpoint(float amperes) {
  return bus_->send(encode_current_setpoint(motor_id_, amperes));
}

Status MyActuatorMotor::send_velocity_setpoint(float degrees_per_second) {
  return bus_->send(encode_velocity_setpoint(motor_id_, degrees_per_second));
}

Status MyActuatorMotor::send_position_absolute_setpoint(float degrees, float max_speed) {
  return bus_->send(encode_position_absolute_setpoint(motor_id_, degrees, max_speed));
}

// The factor can change the code for some inputs: 13.27 rad/s gives 76032 with Server and 76031
// with Library.
Status MyActuatorMotor::send_velocity_setpoint_rad(float radians_per_second, DegreeFactor factor) {
  return send_velocity_setpoint(degrees_from_radians(radians_per_second, factor));
}

// max_speed goes through the same factor, so it is taken in radians per second and sent as whole
// degrees per second.
Status MyActuatorMotor::send_position_absolute_setpoint_rad(float radians, float max_speed, DegreeFactor factor) {
  return send_position_absolute_setpoint(degrees_from_radians(radians, factor),
                                         degrees_from_radians(max_speed, factor));
}

bool MyActuatorMotor::accepts_frame(const CanFrame& frame) const {
  // Extended frames are rejected even when their identifier equals feedback_id_.
  return !frame.is_extended && frame.arbitration_id == feedback_id_;
}

Status MyActuatorMotor::process_feedback_frame(const CanFrame& frame) {
  // Byte 0 selects at most one decoder: 9C, A1, A2 or A4 for status, B2 for the version and 70 for
  // the mode.
  if (auto s = decode_status(frame)) return store_cache(state_, *s);
  if (auto v = decode_version_date(frame)) return store_cache(version_, *v);
  if (auto m = decode_control_mode(frame)) return store_cache(mode_, *m);
  // The multi-turn angle reply and anything else: consumed, nothing cached.
  return {};
}

std::optional<MyActuatorFeedbackState> MyActuatorMotor::latest_state() { return read_cache(state_); }
std::optional<uint32_t> MyActuatorMotor::latest_version_date() { return read_cache(version_); }
std::optional<uint8_t> MyActuatorMotor::latest_control_mode() { return read_cache(mode_); }

Result<uint32_t> MyActuatorMotor::await_version_date(std::chrono::nanoseconds timeout) {
  // A broken version lock reads as "nothing yet", so the wait then times out.
  if (auto v = motor_core::wait_for_cached(motor_core::deadline_after(timeout), kVersionPollInterval,
                                           [&] { return latest_version_date(); }))
    return *v;
  // The error names the motor, for example "MyActuator motor 3 version query timed out".
  return fail(MotorError::timeout("MyActuator motor " + std::to_string(motor_id_) + " version query timed out"));
}

}  // namespace motor_vendor_myactuator
