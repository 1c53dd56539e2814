// The progress channel of a threaded op.
#include "tessiva/net/progress_channel.hpp"

namespace tessiva::net {

bool ProgressChannel::send(Json v) {
  std::lock_guard lock(m_);
  // A null wake marks a detached receiver: the value is dropped and false tells the sender nobody
  // is listening.
  if (wake_ == nullptr) return false;
  values_.push_back(std::move(v));
  wake_();
  return true;
}

void ProgressChannel::complete(OpResult r) {
  std::lock_guard lock(m_);
  done_ = true;
  result_ = std::move(r);
  if (wake_) wake_();
}

void ProgressChannel::fail(std::string text) {
  std::lock_guard lock(m_);
  done_ = true;
  failure_ = std::move(text);
  if (wake_) wake_();
}

// Swaps out the pending values under the lock; result and failure move out only once done, so a
// later take finds them empty.
ProgressChannel::Batch ProgressChannel::take() {
  std::lock_guard lock(m_);
  Batch b;
  b.values.swap(values_);
  b.done = done_;
  if (done_) {
    b.result = std::move(result_);
    b.task_failure = std::move(failure_);
  }
  return b;
}

bool ProgressChannel::receiver_gone(const std::function<bool()>& peer_gone) {
  std::lock_guard lock(m_);
  // The peer check runs under the lock, so it cannot interleave with detach_receiver.
  return wake_ == nullptr || (peer_gone && peer_gone());
}

void ProgressChannel::detach_receiver() {
  std::lock_guard lock(m_);
  wake_ = nullptr;
  values_.clear();
}

}  // namespace tessiva::net
