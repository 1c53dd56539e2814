// The channel between a threaded op (a scan that reports its progress) and its connection:
// unbounded, filled by the op's thread, drained by the connection's loop.
//
// Threads and lock: the op's thread calls send/complete/fail and receiver_gone, the connection's
// thread calls take and detach_receiver; one mutex guards everything. It is held to move values
// in or out and, beyond that, across the wake-up and receiver_gone's look at the client's socket:
// detach_receiver waits for either to finish, so once the connection has detached neither can
// run against a finished loop or a closed descriptor. Both are short and never block (a post to
// the loop, a zero-time poll).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::net {

class ProgressChannel {
 public:
  // What the receiver takes in one go: the progress values so far and, once the op has ended,
  // its result or the text of its failure.
  struct Batch {
    std::deque<Json> values;
    bool done = false;
    std::optional<OpResult> result;
    std::optional<std::string> task_failure;
  };

  // `wake` tells the receiver that something arrived; it must not block.
  explicit ProgressChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False once the receiver has detached; the value is then dropped.
  bool send(Json value);
  void complete(OpResult result);
  // The op's thread failed (an exception): the connection ends with this text.
  void fail(std::string text);

  Batch take();
  // The receiver is gone: later values are dropped and nobody is woken any more.
  void detach_receiver();

  // For the op's thread: whether the receiver has detached, or else whether `peer_gone` (a look at
  // the receiver's socket) says its client is gone. `peer_gone` runs under the channel's lock; the
  // receiver detaches before it closes that socket, so the look never meets a closed or reused
  // descriptor.
  bool receiver_gone(const std::function<bool()>& peer_gone);

 private:
  std::mutex m_;
  std::function<void()> wake_;
  std::deque<Json> values_;
  bool done_ = false;
  std::optional<OpResult> result_;
  std::optional<std::string> failure_;
};

// The op's end of a channel, as the scans see it.
class ChannelSender final : public scan::ProgressSender {
 public:
  explicit ChannelSender(std::shared_ptr<ProgressChannel> channel) : channel_(std::move(channel)) {}
  bool send(Json value) override { return channel_->send(std::move(value)); }

 private:
  std::shared_ptr<ProgressChannel> channel_;
};

}  // namespace tessiva::net
