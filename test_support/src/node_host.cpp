#include "test_support/node_host.hpp"

#include <utility>

namespace test_support {

using namespace std::chrono_literals;

NodeHost::NodeHost(motor_core::CanBusPtr bus) : bus_(std::move(bus)) { thread_ = std::thread([this] { run(); }); }

NodeHost::~NodeHost() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void NodeHost::attach(std::shared_ptr<SimNode> node) {
  std::lock_guard lk(mu_);
  nodes_.push_back(std::move(node));
}

std::vector<CanFrame> NodeHost::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void NodeHost::clear_received() {
  std::lock_guard lk(mu_);
  received_.clear();
}

bool NodeHost::wait_received(const std::function<bool(const CanFrame&)>& match, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  for (;;) {
    for (const auto& f : received())
      if (match(f)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void NodeHost::run() {
  while (!stop_) {
    auto got = bus_->recv(5ms);
    if (!got || !*got) continue;
    const CanFrame frame = **got;
    std::vector<std::shared_ptr<SimNode>> nodes;
    {
      std::lock_guard lk(mu_);
      nodes = nodes_;
    }
    std::vector<std::pair<std::shared_ptr<SimNode>, std::vector<CanFrame>>> answers;
    for (auto& node : nodes) answers.emplace_back(node, node->on_frame(frame));
    // Logged once every node has taken it (so a test that waited for this frame may change a node
    // without racing this thread, however late a loaded machine runs it) and before any answer
    // goes out (so whoever sees an answer finds its request logged).
    {
      std::lock_guard lk(mu_);
      received_.push_back(frame);
    }
    for (const auto& [node, replies] : answers) {
      for (const auto& reply : replies) {
        if (node->reply_delay.count() > 0) std::this_thread::sleep_for(node->reply_delay);
        (void)bus_->send(reply);
      }
    }
  }
}

}  // namespace test_support
