// An in-memory CAN bus for tests. Any number of endpoints share one hub: a frame sent on one
// endpoint reaches every other endpoint (with is_rx set) and every attached simulated node, whose
// answers reach every endpoint. Every sent frame is logged with its time; faults can be injected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "motor_core/bus.hpp"

namespace test_support {

using motor_core::CanBus;
using motor_core::CanFrame;
using motor_core::MotorError;
using motor_core::Result;
using motor_core::Status;
using Clock = std::chrono::steady_clock;

struct LoggedFrame {
  CanFrame frame;
  Clock::time_point at;
  int endpoint;  // index of the sending endpoint
};

// A simulated device on the bus: sees every frame sent by an endpoint and may answer.
class SimNode {
 public:
  virtual ~SimNode() = default;
  // Frames to put on the bus in reply. Runs on the sender's thread, under no hub lock.
  virtual std::vector<CanFrame> on_frame(const CanFrame& frame) = 0;
  // Extra delay before the replies of this node reach the endpoints.
  std::chrono::nanoseconds reply_delay{0};
};

class SimBusHub;

class SimEndpoint final : public CanBus {
 public:
  SimEndpoint(std::shared_ptr<SimBusHub> hub, int index) : hub_(std::move(hub)), index_(index) {}
  Status send(const CanFrame& frame) override;
  Result<std::optional<CanFrame>> recv(std::chrono::nanoseconds timeout) override;
  Status shutdown() override;
  int index() const { return index_; }

 private:
  std::shared_ptr<SimBusHub> hub_;
  int index_;
};

class SimBusHub : public std::enable_shared_from_this<SimBusHub> {
 public:
  static std::shared_ptr<SimBusHub> create() { return std::shared_ptr<SimBusHub>(new SimBusHub()); }

  // A new endpoint; frames sent on the bus before it existed are not delivered to it.
  std::shared_ptr<SimEndpoint> endpoint();
  void attach(std::shared_ptr<SimNode> node);

  // Put a frame on the bus as if a device outside the test had sent it (delivered to every
  // endpoint, not logged as sent, not seen by nodes). `delay` postpones its arrival.
  void inject(CanFrame frame, std::chrono::nanoseconds delay = {});

  // Everything endpoints sent, in order.
  std::vector<LoggedFrame> sent() const;
  std::vector<CanFrame> sent_frames() const;
  void clear_log();
  // Waits until at least `n` frames have been sent; false on time-out.
  bool wait_sent(std::size_t n, std::chrono::milliseconds timeout) const;

  // Faults: the next `count` sends / receives on any endpoint fail with this error.
  void fail_sends(MotorError error, int count = 1);
  void fail_recvs(MotorError error, int count = 1);
  // Every send blocks for this long before it is taken (models a slow transport).
  void set_send_delay(std::chrono::nanoseconds d);

 private:
  friend class SimEndpoint;
  SimBusHub() = default;

  struct Pending {
    CanFrame frame;
    Clock::time_point deliver_at;
  };

  Status send_from(int index, const CanFrame& frame);
  Result<std::optional<CanFrame>> recv_for(int index, std::chrono::nanoseconds timeout);
  Status shutdown_endpoint(int index);
  void deliver_locked(int except, const CanFrame& frame, Clock::time_point at);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::deque<Pending>> queues_;
  std::vector<bool> closed_;
  std::vector<std::shared_ptr<SimNode>> nodes_;
  std::vector<LoggedFrame> log_;
  std::optional<MotorError> send_error_;
  int send_error_count_ = 0;
  std::optional<MotorError> recv_error_;
  int recv_error_count_ = 0;
  std::chrono::nanoseconds send_delay_{0};
};

// Frame builders and hex text for tests that read like the wire.
CanFrame std_frame(uint32_t id, std::vector<uint8_t> bytes);
CanFrame ext_frame(uint32_t id, std::vector<uint8_t> bytes);
std::string hex(const uint8_t* data, std::size_t n);
template <class C>
std::string hex(const C& c) { return hex(c.data(), c.size()); }
// "7F FF 00" -> bytes
std::vector<uint8_t> unhex(std::string_view text);
// Every frame the hub's endpoints sent, each as describe() writes it.
std::vector<std::string> sent(const SimBusHub& hub);
// A frame as the assertions write it: the identifier in upper-case hex, padded with zeros to
// three digits for a standard one and to eight after an "x" for an extended one, then "#" and
// the dlc bytes the frame carries as hex() writes them, one blank between bytes and none after
// the last:
// "201#11 22 33 44 55 66 77 88", "x1000FD01#05 70 00 00 FE 00 00 00", and "201#" for no bytes.
std::string describe(const CanFrame& f);

}  // namespace test_support
