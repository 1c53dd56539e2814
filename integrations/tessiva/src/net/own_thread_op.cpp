// An op on a thread of its own.
#include "tessiva/net/own_thread_op.hpp"

#include <system_error>

#include "tessiva/detached_thread.hpp"
#include "tessiva/net/op_limits.hpp"
#include "tessiva/protocol/envelope.hpp"

namespace tessiva::net {

// The work guard keeps the io_context's run loop from returning while the op's thread may still
// post wake-ups.
OwnThreadOp::OwnThreadOp(asio::io_context& ioc, std::function<void()> wake, std::string op, std::optional<Json> req_id)
    : channel_(std::make_shared<ProgressChannel>(std::move(wake))),
      op_(std::move(op)),
      req_id_(std::move(req_id)),
      keep_alive_(asio::make_work_guard(ioc)) {}

// If the final reply was never taken, the channel is cut loose, so the thread's later sends are
// refused and wake is no longer called.
OwnThreadOp::~OwnThreadOp() {
  if (!done_) channel_->detach_receiver();
}

std::optional<std::string> OwnThreadOp::run(Body body, const Json& request, const Target& target,
                                            motor_core::OpScope::Clock::time_point deadline, int fd) {
  try {
    // The lambda holds its own shared pointer to the channel, which therefore outlives this object
    // for as long as the thread runs; a thread that cannot start becomes the returned failure
    // text.
    start_detached([body = std::move(body), message = request, target, channel = channel_, deadline, fd] {
      // Looked at only while the loop is still attached, so never after it closed the socket.
      motor_core::OpScope scope(deadline, [&channel, fd] {
        return channel->receiver_gone([fd] { return socket_gone(fd); });
      });
      ChannelSender sender(channel);
      try {
        channel->complete(body(message, target, &sender));
      } catch (const std::exception& e) {
        channel->fail(std::string("scan task failed: ") + e.what());
      } catch (...) {
        channel->fail("scan task failed");
      }
    });
  } catch (const std::system_error& e) {
    return std::string("scan task failed: ") + e.what();
  }
  return std::nullopt;
}

// Drains the channel: each progress value becomes a progress text and, once done, the reply comes
// last; a task failure replaces all texts. Setting done_ tells the destructor no receiver is left
// to detach.
OwnThreadOp::Output OwnThreadOp::take() {
  ProgressChannel::Batch b = channel_->take();
  if (b.task_failure) return {{}, false, std::move(b.task_failure)};
  Output out;
  for (Json& v : b.values) out.texts.push_back(protocol::progress_text(std::move(v), req_id_));
  if (b.done) {
    out.texts.push_back(protocol::reply_text(op_, std::move(*b.result), req_id_));
    out.done = done_ = true;
  }
  return out;
}

}  // namespace tessiva::net
