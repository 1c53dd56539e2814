// A simulated HighTorque motor: answers the status request (17 01 on extended 0x8000|id) with a
// 27 01 status reply carrying its raw position, velocity and torque codes, and records every
// command frame addressed to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "test_support/sim_bus.hpp"

namespace test_support {

class SimHightorque : public SimNode {
 public:
  enum class ReplyId {
    StandardHighByte,  // standard identifier id << 8 (low byte zero)
    Extended,          // extended identifier 0x8000 | id
  };

  explicit SimHightorque(uint16_t motor_id, ReplyId style = ReplyId::StandardHighByte)
      : motor_id_(motor_id), style_(style) {}

  std::vector<CanFrame> on_frame(const CanFrame& frame) override;

  void set_raw(int16_t pos, int16_t vel, int16_t tqe);
  void set_silent(bool silent);
  // Frames addressed to this motor (extended 0x8000|id), in arrival order.
  std::vector<CanFrame> commands() const;
  CanFrame status_reply() const;

 private:
  const uint16_t motor_id_;
  const ReplyId style_;
  mutable std::mutex mu_;
  int16_t pos_ = 0, vel_ = 0, tqe_ = 0;
  bool silent_ = false;
  std::vector<CanFrame> commands_;
};

}  // namespace test_support
