// The core controller: owns one bus, the devices on it and the polling thread that routes
// received frames to them. Also the pacing wrapper every device transmits through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "motor_core/bus.hpp"
#include "motor_core/device.hpp"
#include "motor_core/guarded.hpp"

namespace motor_core {

// Keeps at least `gap_ns` between two transmissions; gap 0 forwards at once.
class TxPacedBus final : public CanBus {
 public:
  TxPacedBus(CanBusPtr inner, std::shared_ptr<std::atomic<uint64_t>> gap_ns)
      : inner_(std::move(inner)), gap_ns_(std::move(gap_ns)) {}
  Status send(const CanFrame& frame) override;
  Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) override;
  Status shutdown() override;

 private:
  CanBusPtr inner_;
  std::shared_ptr<std::atomic<uint64_t>> gap_ns_;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_send_{"tx pacing"};
};

using DeviceMap = std::map<uint16_t, MotorDevicePtr>;

// A numeric environment variable: unsigned decimal with an optional leading '+' and nothing else
// (no blanks, no unit); unset, empty or anything else counts as absent.
std::optional<uint64_t> env_u64(const char* name);

class CoreController {
 public:
  explicit CoreController(CanBusPtr bus);
  ~CoreController();
  CoreController(const CoreController&) = delete;
  CoreController& operator=(const CoreController&) = delete;

  // The paced bus every device must be given.
  const CanBusPtr& bus() const { return bus_; }

  Status add_device(MotorDevicePtr device);
  Status enable_all();
  Status disable_all();
  Result<std::vector<MotorDevicePtr>> sorted_devices();
  Status poll_feedback_once();
  Status stop_polling_thread();
  Status shutdown();
  Status close_bus();

  uint64_t tx_gap_ns() const { return tx_gap_ns_->load(); }
  bool polling() const { return running_->load(); }

  // Pause between motors in enable_all/disable_all, read once per process.
  static std::chrono::nanoseconds bulk_op_gap();

 private:
  template <class>
  friend struct TestAccess;

  template <bool Enable>
  Status for_each_sorted();
  Status start_polling_if_needed();
  static Status poll_once_internal(CanBus& bus, Guarded<DeviceMap>& devices, NamedMutex& recv_lock);
  static void poll_loop(std::atomic<bool>& running, CanBus& bus, Guarded<DeviceMap>& devices, NamedMutex& recv_lock);
  static void polling_worker(std::shared_ptr<std::atomic<bool>> running, CanBusPtr bus,
                             std::shared_ptr<Guarded<DeviceMap>> devices, std::shared_ptr<NamedMutex> recv_lock);

  CanBusPtr bus_;
  std::shared_ptr<Guarded<DeviceMap>> devices_;
  std::shared_ptr<NamedMutex> recv_lock_;
  std::shared_ptr<std::atomic<uint64_t>> tx_gap_ns_;
  bool tx_gap_from_env_ = false;
  std::shared_ptr<std::atomic<bool>> running_;
  NamedMutex polling_start_lock_{"polling start"};
  Guarded<std::optional<std::thread>> polling_thread_{"polling thread"};
};

}  // namespace motor_core
