/*
 * Simulates a motor that logs every extended frame sent to 0x8000|motor_id and, unless silent,
 * answers requests that begin 0x17 0x01 with a status frame. That frame carries three raw int16
 * values set by set_raw, each packed low byte first.
 */
#include "test_support/hightorque/sim_hightorque.hpp"

namespace test_support {

void SimHightorque::set_raw(int16_t pos, int16_t vel, int16_t tqe) {
  std::lock_guard lk(mu_);
  pos_ = pos;
  vel_ = vel;
  tqe_ = tqe;
}

void SimHightorque::set_silent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}

std::vector<CanFrame> SimHightorque::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

CanFrame SimHightorque::status_reply() const {
  std::lock_guard lk(mu_);
  CanFrame f;
  f.is_extended = style_ == ReplyId::Extended;
  // The reply ID depends on style_. For motor 3, it is extended 0x8003 or standard 0x300.
  f.arbitration_id = f.is_extended ? (0x8000u | motor_id_) : (uint32_t(motor_id_) << 8);
  f.dlc = 8;
  const int16_t v[3] = {pos_, vel_, tqe_};
  f.data[0] = 0x27;
  f.data[1] = 0x01;
  for (int i = 0; i < 3; ++i) {
    const auto u = static_cast<uint16_t>(v[i]);
    f.data[2 + 2 * i] = static_cast<uint8_t>(u & 0xFF);
    f.data[3 + 2 * i] = static_cast<uint8_t>(u >> 8);
  }
  return f;
}

std::vector<CanFrame> SimHightorque::on_frame(const CanFrame& frame) {
  if (!frame.is_extended || frame.arbitration_id != (0x8000u | motor_id_)) return {};
  bool silent;
  {
    std::lock_guard lk(mu_);
    // The frame is logged before the silent and request checks, so commands() also lists frames
    // that got no answer.
    commands_.push_back(frame);
    silent = silent_;
  }
  if (silent || frame.dlc < 2 || frame.data[0] != 0x17 || frame.data[1] != 0x01) return {};
  return {status_reply()};
}

}  // namespace test_support
