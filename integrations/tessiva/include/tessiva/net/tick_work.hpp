// What one tick of a connection does, in order: re-send the active command (if one is set), then,
// only while a motor is bound, count the state stream's tick and send a state snapshot on every
// fifth, and count the parameter stream's tick and send a parameter snapshot on every N-th.
// Runs on the connection's thread; the snapshots wait on the bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::net {

// A state snapshot goes out on every fifth counted tick.
inline constexpr std::uint64_t kStateStreamDivider = 5;

// The connection's stream switches and counters; ops switch them, ticks count them.
struct Streams {
  bool state = false;
  std::uint64_t state_ticks = 0;  // counted while on with a motor bound
  ops::ParamStream params;
};

// The texts one tick sends: pushes, and failure replies of its actions. A command that cannot be
// sent is cleared, so it is not retried on every tick.
std::vector<std::string> run_tick(session::SessionCtx& session, Streams& streams);

// True when a tick would have no effect at all: no command to re-send, no stream to count.
bool tick_is_idle(const session::SessionCtx& session, const Streams& streams);

}  // namespace tessiva::net
