/*
 * Works out how long one op may wait and when a client's socket has hung up: a wait budget read
 * once from the environment, a deadline per op (bus tools get none), and a non-blocking poll of
 * the socket.
 */
#include "tessiva/net/op_limits.hpp"

#include <poll.h>

#include "tessiva/protocol/request_fields.hpp"
#include "motor_core/controller.hpp"
#include "motor_core/deadline.hpp"

namespace tessiva::net {

std::chrono::milliseconds op_wait_budget_from(std::optional<std::uint64_t> ms) {
  // Absent, zero or over-cap values all fall back to the cap itself.
  if (ms && *ms >= 1 && *ms <= protocol::kMaxOpWaitMs) return protocol::millis(*ms);
  return protocol::millis(protocol::kMaxOpWaitMs);
}

std::chrono::milliseconds op_wait_budget() {
  // A function-local static, so the environment is read on the first call only.
  static const std::chrono::milliseconds budget = op_wait_budget_from(motor_core::env_u64("QUILLOMARIN_OP_WAIT_MS"));
  return budget;
}

motor_core::OpScope::Clock::time_point op_deadline_for(const OpEntry* entry) {
  if (entry != nullptr && entry->family == Family::BusTool) return motor_core::OpScope::Clock::time_point::max();
  return motor_core::deadline_after(op_wait_budget());
}

bool socket_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace tessiva::net
