// An op that runs on a thread of its own (a RobStride scan that reports its progress) while its
// connection's loop waits for it: the op's thread shares nothing with the loop but its progress
// channel (progress_channel.hpp), and has its own op scope, whose client is gone once the loop has
// let go of the channel (it ended) or the socket shows it. The loop takes no message and no tick
// until the op is done; meanwhile it writes the op's progress events as they come, each with the
// request's "req_id", and at the end its reply.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "motor_core/op_scope.hpp"
#include "tessiva/net/asio.hpp"
#include "tessiva/net/progress_channel.hpp"
#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::net {

class OwnThreadOp {
 public:
  using Body = std::function<OpResult(const Json&, const Target&, scan::ProgressSender*)>;

  // `wake` is called on the op's thread whenever it has something for the loop; it must not
  // block. The loop's event loop keeps running for as long as the op does.
  OwnThreadOp(asio::io_context& ioc, std::function<void()> wake, std::string op, std::optional<Json> req_id);
  // Lets go of the channel unless the op is done: the op's thread then finds its client gone.
  ~OwnThreadOp();
  OwnThreadOp(const OwnThreadOp&) = delete;
  OwnThreadOp& operator=(const OwnThreadOp&) = delete;

  // Runs `body` on a new thread within `deadline`, the client's socket being `fd`. The failure's
  // text when no thread can be started.
  std::optional<std::string> run(Body body, const Json& request, const Target& target,
                                 motor_core::OpScope::Clock::time_point deadline, int fd);

  // What the op has for its client since the last look: the texts to write (its progress events,
  // then its reply once it is done), or the text of the failure that ends the connection.
  struct Output {
    std::vector<std::string> texts;
    bool done = false;
    std::optional<std::string> failure;
  };
  Output take();

 private:
  std::shared_ptr<ProgressChannel> channel_;
  std::string op_;
  std::optional<Json> req_id_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_alive_;
  bool done_ = false;
};

}  // namespace tessiva::net
