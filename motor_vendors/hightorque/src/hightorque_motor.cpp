#include "motor_vendors/hightorque/hightorque_motor.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "motor_core/deadline.hpp"
#include "motor_core/op_scope.hpp"

namespace motor_vendor_hightorque {

using motor_core::fail;
using motor_core::MotorError;
using namespace std::chrono_literals;

namespace {

// Longest single receive while waiting for a status reply, so a long wait still re-checks its
// deadline regularly and never holds the transport's lock for long.
constexpr auto kRecvSlice = std::chrono::nanoseconds(20ms);
// The motor needs time to take the new zero before it is written to its flash.
constexpr auto kZeroSettle = 1s;

}  // namespace

std::shared_ptr<HightorqueMotor> HightorqueMotor::create(uint16_t motor_id, uint16_t feedback_id, std::string model,
                                                         CanBusPtr bus) {
  return std::shared_ptr<HightorqueMotor>(new HightorqueMotor(motor_id, feedback_id, std::move(model), std::move(bus)));
}

Status HightorqueMotor::enable() {
  return fail(MotorError::unsupported("enable is not supported for HighTorque protocol"));
}

Status HightorqueMotor::disable() { return bus_->send(encode_stop(motor_id_)); }

bool HightorqueMotor::accepts_frame(const CanFrame& frame) const {
  return frame.is_rx && is_status_reply_from(frame, motor_id_);
}

Status HightorqueMotor::store_state(const CanFrame& frame) {
  auto g = state_.lock();
  if (!g) return fail(g.error());
  **g = decode_status(frame);
  replies_stored_.fetch_add(1);
  return {};
}

Status HightorqueMotor::process_feedback_frame(const CanFrame& frame) {
  if (!is_status_reply_from(frame, motor_id_)) return {};
  return store_state(frame);
}

Status HightorqueMotor::send_cmd_mit(float position, float velocity, float /*kp*/, float /*kd*/, float torque) {
  return bus_->send(encode_mit(motor_id_, position, velocity, torque));
}

Status HightorqueMotor::send_cmd_pos_vel(float position, float velocity) {
  return bus_->send(encode_pos_vel(motor_id_, position, velocity));
}

Status HightorqueMotor::send_cmd_vel(float velocity) { return bus_->send(encode_vel(motor_id_, velocity)); }

Status HightorqueMotor::send_cmd_force_pos(float /*position*/, float /*velocity_limit*/, float /*ratio*/) {
  return fail(MotorError::invalid_argument(
      "send_force_pos is not supported for HighTorque ABI; use send_mit/send_pos_vel"));
}

Status HightorqueMotor::store_parameters() { return bus_->send(encode_store_parameters(motor_id_)); }

Status HightorqueMotor::set_zero_position() {
  if (auto r = bus_->send(encode_set_zero(motor_id_)); !r) return r;
  std::this_thread::sleep_for(kZeroSettle);
  return store_parameters();
}

Status HightorqueMotor::clear_error() {
  return fail(MotorError::invalid_argument("clear_error is not supported for HighTorque"));
}

Status HightorqueMotor::ensure_control_mode(uint32_t mode) {
  if (mode >= 1 && mode <= 4) return {};
  return fail(MotorError::invalid_argument("HighTorque mode must be 1(MIT)/2(POS_VEL)/3(VEL)/4(FORCE_POS)"));
}

Status HightorqueMotor::request_motor_feedback(std::chrono::nanoseconds timeout) {
  // The polling thread reads the same bus and may decode the reply before this loop sees it;
  // a reply stored after the request went out answers the request just as well.
  const uint64_t stored_before = replies_stored_.load();
  if (auto r = bus_->send(encode_status_request(motor_id_)); !r) return r;

  using Clock = std::chrono::steady_clock;
  const auto deadline = motor_core::op_deadline(motor_core::deadline_after(timeout));
  for (;;) {
    if (replies_stored_.load() != stored_before) return {};
    const auto t = Clock::now();
    if (t >= deadline || motor_core::op_stopped())
      return fail(MotorError::timeout("HighTorque read timeout on motor id " + std::to_string(motor_id_)));
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - t, kRecvSlice);
    auto got = bus_->recv(slice);
    if (!got) return fail(got.error());
    if (!*got || !is_status_reply_from(**got, motor_id_)) continue;
    // The reply is what the caller waited for; a broken cache lock only costs the cached copy.
    (void)store_state(**got);
    return {};
  }
}

std::optional<HightorqueFeedbackState> HightorqueMotor::latest_state() {
  auto g = state_.lock();
  if (!g) return std::nullopt;
  return **g;
}

}  // namespace motor_vendor_hightorque
