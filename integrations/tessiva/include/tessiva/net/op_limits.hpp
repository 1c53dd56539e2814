// The limits the server puts on every op it runs, as a motor_core::OpScope on the op's thread:
// one deadline over all of an op's waits, and a probe that stops the op once its client is gone.
//
// An ordinary op gets kMaxOpWaitMs in all, however many waits it makes (a motion op that checks
// the motor's mode first may read once and read back up to three times). Scans and ID tools get no total: their
// documented per-probe waits may add up to far longer, for a client that stays to see the result.
// Every op, scan or ID tool stops at its next wait once its client is gone, and the connection
// then releases the bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "tessiva/ops/op_index.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::net {

// The total wait of one ordinary op: kMaxOpWaitMs, or QUILLOMARIN_OP_WAIT_MS (read once per
// process, 1..kMaxOpWaitMs, anything else ignored), for an operator who wants ops to give up sooner
// and for the tests that run over it in seconds instead of a minute; it can never make it longer.
std::chrono::milliseconds op_wait_budget();
// The budget for the setting's number, as op_wait_budget() reads it.
std::chrono::milliseconds op_wait_budget_from(std::optional<std::uint64_t> ms);

// The deadline of the op `entry` (nullptr: an op the index does not know), started now.
motor_core::OpScope::Clock::time_point op_deadline_for(const OpEntry* entry);

// Whether the peer of the connected socket `fd` is gone: it ended its stream, reset the
// connection or the socket failed. Never blocks; reads nothing.
bool socket_gone(int fd);

}  // namespace tessiva::net
