// One motor as the core controller sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "motor_core/bus.hpp"

namespace motor_core {

class MotorDevice {
 public:
  virtual ~MotorDevice() = default;
  virtual std::string vendor() const = 0;
  virtual std::string model() const = 0;
  virtual uint16_t motor_id() const = 0;
  virtual uint16_t feedback_id() const = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  // Runs on the polling thread for every received frame: reads the frame and fixed fields only,
  // takes no lock and does no I/O.
  virtual bool accepts_frame(const CanFrame& frame) const = 0;
  virtual Status process_feedback_frame(const CanFrame& frame) = 0;
};

using MotorDevicePtr = std::shared_ptr<MotorDevice>;

}  // namespace motor_core
