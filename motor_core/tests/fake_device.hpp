// A minimal MotorDevice for controller tests: enable/disable send one frame each on 0x100+id and
// are logged with their time; it accepts standard frames on feedback_id and counts them.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "motor_core/device.hpp"
#include "motor_core/guarded.hpp"

// Keeps each entry's name with the steady_clock time it was added, under mu; any code that reads
// calls directly, as the env test does, must hold mu itself.
struct CallLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> calls;
  // The time is taken while mu is held, so entries stay in insertion order and their times never
  // go backwards.
  void add(std::string what) {
    std::lock_guard lk(mu);
    calls.emplace_back(std::move(what), std::chrono::steady_clock::now());
  }
  // Copies the names under the lock, so the caller gets a snapshot that later adds cannot change.
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
};

class FakeDevice : public motor_core::MotorDevice {
 public:
  FakeDevice(uint16_t id, uint16_t fb, motor_core::CanBusPtr bus, CallLog* log = nullptr)
      : id_(id), fb_(fb), bus_(std::move(bus)), log_(log) {}
  std::string vendor() const override { return "fake"; }
  std::string model() const override { return "m"; }
  uint16_t motor_id() const override { return id_; }
  uint16_t feedback_id() const override { return fb_; }
  motor_core::Status enable() override { return act("enable", 0xFC); }
  motor_core::Status disable() override { return act("disable", 0xFD); }
  // Only standard frames whose id equals fb match; an extended frame with the same number is
  // refused.
  bool accepts_frame(const motor_core::CanFrame& f) const override { return !f.is_extended && f.arbitration_id == fb_; }
  // The throw path takes the state lock first and throws while the guard is alive; as misc_test
  // shows, that poisons the lock, and from then on frames() returns -1.
  motor_core::Status process_feedback_frame(const motor_core::CanFrame& f) override {
    if (throw_on_feedback) {
      auto g = state_.lock();
      throw std::runtime_error("decoder bug");
    }
    auto g = state_.lock();
    if (!g) return motor_core::fail(g.error());
    // The count and last_byte are updated before fail_feedback is checked, so frames that are
    // reported as failed are still counted.
    ++**g;
    last_byte = f.data[0];
    if (fail_feedback) return motor_core::fail(motor_core::MotorError::protocol("bad feedback"));
    return {};
  }
  int frames() {
    auto g = state_.lock();
    return g ? **g : -1;
  }

  // These are atomic so a test can flip them while another thread is calling into the device.
  std::atomic<bool> fail_enable{false}, fail_feedback{false}, throw_on_feedback{false};
  std::atomic<int> last_byte{-1};

 private:
  motor_core::Status act(const char* what, uint8_t code) {
    // The call is logged before the fail_enable check, so failed attempts appear in the log too;
    // the flag also fails disable.
    if (log_) log_->add(std::string(what) + " " + std::to_string(id_));
    if (fail_enable) return motor_core::fail(motor_core::MotorError::timeout("motor " + std::to_string(id_) + " silent"));
    motor_core::CanFrame f;
    // For id 1 this gives 0x101 with seven 0xFF bytes and code 0xFC last, which is the "101#FF …
    // FC" frame the vcan test expects.
    f.arbitration_id = 0x100u + id_;
    f.dlc = 8;
    f.data.fill(0xFF);
    f.data[7] = code;
    return bus_->send(f);
  }
  uint16_t id_, fb_;
  motor_core::CanBusPtr bus_;
  CallLog* log_;
  motor_core::Guarded<int> state_{"state", 0};
};
