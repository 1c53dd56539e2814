// The core controller: owns one bus, the devices on it and the polling thread that routes
// received frames to them. Also the pacing wrapper every device transmits through.
//
// Lifecycle
//   created    The constructor reads QUILLOMARIN_TX_GAP_US and wraps the bus in a TxPacedBus.
//              No thread runs and nothing is sent.
//   polling    The first add_device starts the polling thread (later ones find it running).
//              From the second device on, and unless the environment set a gap, transmissions
//              are paced 120 us apart; the gap is never lowered again.
//   stopped    stop_polling_thread, close_bus, shutdown and the destructor clear `running` and
//              join the thread; the join waits for at most one receive and one routing pass.
//                close_bus  stops the thread, then shuts the bus down. Motors are not told.
//                shutdown   stops the thread, disables every device in motor-id order (a
//                           failing one does not stop the others; errors ignored), then shuts
//                           the bus down.
//                destructor stops the thread only; the transport closes when the last shared
//                           handle to it goes, and every motor holds one.
//   reuse      The object stays valid after closing; nothing refuses a call. A further add_device
//              starts a new polling thread on the same bus. A SocketCAN bus that was shut down
//              fails every send and receive with "socket already closed", so that thread idles
//              in 200 us steps until stopped and commands fail; closing again succeeds. The
//              serial bridge's shutdown only flushes its output, so that bus keeps working.
//   Devices are never removed. If the thread ended on its own (a device threw, or "recv" or
//   "devices" broke), polling() turns false and the next successful add_device starts a new one.
//
// Threads
//   Callers' threads send through the motors, add devices, run enable_all/disable_all and the
//   one-shot poll_feedback_once, and close. One unnamed polling thread per controller receives
//   with a zero time-out under "recv", sleeps 200 us when nothing came (or on a receive error),
//   skips frames not marked is_rx, copies the device list under "devices", releases it, and
//   hands the frame to the first device whose accepts_frame answers yes. A device's
//   process_feedback_frame therefore runs with no core lock held on the polling thread, and
//   under "recv" during a caller's poll_feedback_once.
//
// Locks, by name, in the order they may be taken (a lock is never taken while a later one in
// the same line is held):
//   "polling start" -> "polling thread"     check-and-start of the thread; "polling thread" is
//                                            also held while stop_polling_thread joins
//   "recv" -> "devices"                      a drain copies the device list while receiving
//   "recv" -> a motor's own locks            a drain decodes under "recv"
//   "recv" -> the transport's lock           ("socket fd", "dm-serial") inside each receive
//   "tx pacing"                              held through the pacing sleep, released before the
//                                            transport's lock is taken for the write
// "devices" is released before any device decodes, so it is never held with a motor's lock,
// and the polling thread holds at most one of "recv" and "devices" at a time. A motor's locks
// and the vendor controller's "motors" are leaves: nothing else is taken under them, and none
// is held across a send, a sleep or a wait. Nothing here takes "polling start" or "polling
// thread" on the polling thread, so joining it cannot deadlock, but a device must never close or
// stop its own controller from process_feedback_frame (the thread would wait for itself).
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

// Keeps at least `gap_ns` between two transmissions; gap 0 forwards at once. The gap is the
// controller's own atomic, so it takes effect on the next send when add_device raises it. The
// "tx pacing" lock is held through the sleep, so concurrent senders leave one gap apart, and
// released before the transport's write. recv and shutdown go straight to the transport.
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

  // Refuses a motor_id already present; starts the polling thread when it is not running.
  Status add_device(MotorDevicePtr device);
  // In ascending motor-id order: the device's command, then a drain of the bus on this thread,
  // then (between motors) the bulk gap, slept with no lock held. enable_all stops at the first
  // failure; disable_all tries every motor and returns the first failure.
  Status enable_all();
  Status disable_all();
  Result<std::vector<MotorDevicePtr>> sorted_devices();
  // Drains whatever the transport holds now on the caller's thread, under "recv".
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
