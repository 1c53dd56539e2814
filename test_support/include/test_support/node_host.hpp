// Runs simulated nodes on a real transport (for example SocketCAN inside the test VM): a thread
// receives every frame from the bus, hands it to each node and sends the nodes' answers back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support/sim_bus.hpp"

namespace test_support {

class NodeHost {
 public:
  explicit NodeHost(motor_core::CanBusPtr bus);
  ~NodeHost();
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;

  void attach(std::shared_ptr<SimNode> node);
  // Puts a frame on the bus from outside any node (periodic reports, heartbeats, ...).
  motor_core::Status send(const CanFrame& frame) { return bus_->send(frame); }
  // Every frame the host received, in order; each one once the attached nodes have handled it,
  // before their answers are sent.
  std::vector<CanFrame> received() const;
  void clear_received();
  bool wait_received(const std::function<bool(const CanFrame&)>& match, std::chrono::milliseconds timeout) const;

 private:
  void run();
  motor_core::CanBusPtr bus_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SimNode>> nodes_;
  std::vector<CanFrame> received_;
  std::thread thread_;
};

}  // namespace test_support
