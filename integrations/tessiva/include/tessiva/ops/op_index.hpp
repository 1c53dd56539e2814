// The op index: every op the server answers, in dispatch order, with the family that takes it
// and the function that answers it. The one place to look an op up.
//
// Before a handler runs, its family makes sure of what its ops need: an op with a check has its
// values checked first; the control, auxiliary and register families then open the session's bus
// (ensure_connected) and answer its error; the control
// and register families then also need a bound motor ("motor not connected"). Connection ops
// open the bus themselves where they need it. Bus tools run on the session's target and open
// buses of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tessiva/ops/dispatch.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::router {

enum class Family : std::uint8_t { Connection, Control, Auxiliary, Register, BusTool };

// An op that, for the requests `applies` accepts, runs on a thread of its own and reports
// progress events while its connection waits for its result. Both functions may be called from
// any thread; `run` gets copies of the request and of the session's target.
struct ThreadedOp {
  bool (*applies)(const Json& request, const Target& session_target);
  OpResult (*run)(const Json& request, const Target& session_target, commands::ProgressSender* progress);
};

struct OpEntry {
  std::string_view op;  // as dispatched: lower-cased
  Family family;
  // Session ops: the answer, given the dispatch arguments.
  OpResult (*handler)(const DispatchArgs& args) = nullptr;
  // Bus tools: the answer from the request and the session's target alone.
  OpResult (*tool)(const Json& request, const Target& defaults) = nullptr;
  // Bus tools that may probe the bus the session holds close it first.
  bool release_session_first = false;
  // Set for an op that may run on its own thread (the RobStride scan with progress).
  const ThreadedOp* own_thread = nullptr;
  // Set for an op that puts client values into a motor: checks them before the family opens the
  // bus, so a refused value opens nothing, sends nothing and leaves the session as it was.
  Done (*check)(const Json& request) = nullptr;
};

// Every op, in dispatch order: connection, control, auxiliary, register, then the bus tools
// set_id, verify, batch_scan, scan.
std::span<const OpEntry> op_index();

// The entry of a lower-cased op, or nullptr.
const OpEntry* find_op(std::string_view op);

}  // namespace tessiva::router
