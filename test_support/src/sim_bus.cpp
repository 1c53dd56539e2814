/*
 * Simulates a shared CAN bus in memory. Each endpoint has its own queue of pending frames, ordered
 * by delivery time. A send is copied into every other open queue and logged, then offered to the
 * attached nodes, whose replies are queued after each node's reply delay. Receivers wait on one
 * condition variable until the front of their queue is due or their timeout passes. Tests can make
 * sends or receives fail a set number of times, slow sends down, and read or wait on the log; free
 * helpers build frames and turn them into the text that assertions compare.
 */
#include "test_support/sim_bus.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace test_support {

Status SimEndpoint::send(const CanFrame& frame) { return hub_->send_from(index_, frame); }
Result<std::optional<CanFrame>> SimEndpoint::recv(std::chrono::nanoseconds timeout) {
  return hub_->recv_for(index_, timeout);
}
Status SimEndpoint::shutdown() { return hub_->shutdown_endpoint(index_); }

// An endpoint's index is its position in both queues_ and closed_, which always grow together; no
// index is reused.
std::shared_ptr<SimEndpoint> SimBusHub::endpoint() {
  std::lock_guard lk(mu_);
  queues_.emplace_back();
  closed_.push_back(false);
  return std::make_shared<SimEndpoint>(shared_from_this(), static_cast<int>(queues_.size() - 1));
}

void SimBusHub::attach(std::shared_ptr<SimNode> node) {
  std::lock_guard lk(mu_);
  nodes_.push_back(std::move(node));
}

// An except of -1 delivers to every open endpoint, including the sender.
void SimBusHub::deliver_locked(int except, const CanFrame& frame, Clock::time_point at) {
  CanFrame rx = frame;
  rx.is_rx = true;
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    if (static_cast<int>(i) == except || closed_[i]) continue;
    auto& q = queues_[i];
    // Keep each queue ordered by arrival time; equal times keep their sending order.
    auto pos = std::upper_bound(q.begin(), q.end(), at,
                                [](Clock::time_point t, const Pending& p) { return t < p.deliver_at; });
    q.insert(pos, Pending{rx, at});
  }
  cv_.notify_all();
}

void SimBusHub::inject(CanFrame frame, std::chrono::nanoseconds delay) {
  std::lock_guard lk(mu_);
  deliver_locked(-1, frame, Clock::now() + delay);
}

// An injected failure is used up before the delay, so a failing send returns at once and neither
// logs nor delivers.
Status SimBusHub::send_from(int index, const CanFrame& frame) {
  std::vector<std::shared_ptr<SimNode>> nodes;
  std::chrono::nanoseconds delay;
  {
    std::lock_guard lk(mu_);
    if (closed_[index]) return motor_core::fail(MotorError::io("socket already closed"));
    if (send_error_count_ > 0) {
      --send_error_count_;
      return motor_core::fail(*send_error_);
    }
    delay = send_delay_;
  }
  // Sleeping outside the lock lets other endpoints send and receive during the delay.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    CanFrame logged = frame;
    log_.push_back({logged, now, index});
    deliver_locked(index, frame, now);
    // Nodes are copied so that on_frame runs without holding mu_.
    nodes = nodes_;
    cv_.notify_all();
  }
  for (auto& node : nodes) {
    auto replies = node->on_frame(frame);
    if (replies.empty()) continue;
    std::lock_guard lk(mu_);
    // All replies from one node share one delivery time, so the upper_bound insert keeps them in
    // the order they were returned.
    const auto at = Clock::now() + node->reply_delay;
    for (auto& r : replies) deliver_locked(-1, r, at);
  }
  return {};
}

Result<std::optional<CanFrame>> SimBusHub::recv_for(int index, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  if (closed_[index]) return motor_core::fail(MotorError::io("socket already closed"));
  // Each call while the count is above zero fails at once and uses up one failure, before any
  // frame is looked at.
  if (recv_error_count_ > 0) {
    --recv_error_count_;
    return motor_core::fail(*recv_error_);
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto& q = queues_[index];
    const auto now = Clock::now();
    if (!q.empty() && q.front().deliver_at <= now) {
      CanFrame f = q.front().frame;
      q.pop_front();
      return f;
    }
    // On timeout the result is an empty optional rather than a failure.
    if (now >= deadline) return std::optional<CanFrame>{};
    // A delayed frame becoming due sends no notification, so the wait ends at whichever comes
    // first: the deadline or the front frame's time.
    auto wake = deadline;
    if (!q.empty()) wake = std::min(wake, q.front().deliver_at);
    cv_.wait_until(lk, wake);
  }
}

Status SimBusHub::shutdown_endpoint(int index) {
  std::lock_guard lk(mu_);
  // Pending frames are dropped, deliver_locked skips this queue from now on, and later sends and
  // receives on it fail.
  closed_[index] = true;
  queues_[index].clear();
  return {};
}

std::vector<LoggedFrame> SimBusHub::sent() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<CanFrame> SimBusHub::sent_frames() const {
  std::lock_guard lk(mu_);
  std::vector<CanFrame> out;
  for (auto& l : log_) out.push_back(l.frame);
  return out;
}

void SimBusHub::clear_log() {
  std::lock_guard lk(mu_);
  log_.clear();
}

bool SimBusHub::wait_sent(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Only send_from adds to the log, so injected frames and node replies never count towards n.
  return cv_.wait_for(lk, timeout, [&] { return log_.size() >= n; });
}

void SimBusHub::fail_sends(MotorError error, int count) {
  std::lock_guard lk(mu_);
  send_error_ = std::move(error);
  send_error_count_ = count;
}

void SimBusHub::fail_recvs(MotorError error, int count) {
  std::lock_guard lk(mu_);
  recv_error_ = std::move(error);
  recv_error_count_ = count;
}

void SimBusHub::set_send_delay(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  send_delay_ = d;
}

static CanFrame make_frame(uint32_t id, const std::vector<uint8_t>& bytes, bool ext) {
  CanFrame f;
  f.arbitration_id = id;
  f.is_extended = ext;
  // At most eight bytes are carried: ten given bytes give a dlc of 8 and the last two are dropped.
  f.dlc = static_cast<uint8_t>(std::min<std::size_t>(bytes.size(), 8));
  std::copy_n(bytes.begin(), f.dlc, f.data.begin());
  return f;
}

CanFrame std_frame(uint32_t id, std::vector<uint8_t> bytes) { return make_frame(id, bytes, false); }
CanFrame ext_frame(uint32_t id, std::vector<uint8_t> bytes) { return make_frame(id, bytes, true); }

std::string hex(const uint8_t* data, std::size_t n) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

// Characters that are not hex digits are skipped and a final unpaired digit is dropped, so "1 2 3"
// gives one byte, 0x12.
std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string describe(const CanFrame& f) {
  char id[16];
  // Extended identifiers are written as "x" plus eight digits and standard ones as three, e.g.
  // 0x8001 extended becomes "x00008001".
  if (f.is_extended) std::snprintf(id, sizeof id, "x%08X", f.arbitration_id);
  else std::snprintf(id, sizeof id, "%03X", f.arbitration_id);
  std::string out = id;
  out += '#';
  out += hex(f.data.data(), f.dlc);
  return out;
}

std::vector<std::string> sent(const SimBusHub& hub) {
  std::vector<std::string> out;
  for (const auto& f : hub.sent_frames()) out.push_back(describe(f));
  return out;
}

}  // namespace test_support
