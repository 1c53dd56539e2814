// The op index: every op the server answers, by its lower-case name, with the family that takes
// it and the function that answers it. The one place to look an op up, and the one road a request
// takes: the connection looks its op up once (find_op) and runs the entry (run_op), which answers
// it or starts it on a thread of its own.
//
// Before a handler runs, its family makes sure of what its ops need: an op that puts client values
// into a motor has them read and checked first (checked_op); the control, auxiliary and register
// families then open the session's bus (ensure_connected) and answer its error; the control and
// register families then also need a bound motor ("motor not connected"). NoPrelude ops open the
// bus themselves where they need it. Bus tools run on the session's target and open buses of
// their own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

// A session op's road: an op with a check reads its request once, into the typed command its
// handler takes, before the family's prelude opens the bus, so a refused value opens nothing,
// sends nothing and leaves the session as it was; then the prelude; then the handler. (A check
// may instead hand its refusal to the handler, to be answered in the handler's order after the
// prelude's: ensure_mode's mode, register_ops.hpp.)
template <OpResult (*Handle)(const OpArgs&)>
OpResult unchecked_op(const OpArgs& args, Prelude prelude) {
  if (auto r = prelude(args); !r) return Failure(std::move(r.error()));
  return Handle(args);
}

// A check that reads the request by the session's vendor is handed the session's target too.
template <auto Check, auto Handle>
OpResult checked_op(const OpArgs& args, Prelude prelude) {
  auto command = [&] {
    if constexpr (std::is_invocable_v<decltype(Check), const Json&>) return Check(args.request);
    else return Check(args.request, args.session.target);
  }();
  if (!command) return Failure(std::move(command.error()));
  if (auto r = prelude(args); !r) return Failure(std::move(r.error()));
  if constexpr (std::is_void_v<typename decltype(command)::value_type>) return Handle(args);
  else return Handle(args, *command);
}

// One source of rows and who wrote them: the shared ops, or one vendor's own.
struct OpRows {
  std::string_view owner;
  std::span<const OpEntry> rows;
};

// The rows of `sources` per family in `Family` order, each source's in its order; or the refusal
// of a row no client could reach, naming it: a name that is not lower-case (a client's op is
// looked up lower-cased), or a name listed twice (lookup goes by name alone, so the second row
// would never be found), naming both rows.
std::expected<std::vector<OpEntry>, std::string> index_ops(std::span<const OpRows> sources);

// The server's index, built once (the shared rows, then each vendor's): the start-up check, whose
// failure ends the program before it serves.
Done check_op_index();

// Every op, per family in `Family` order (no prelude, control, auxiliary, register, then the bus
// tools set_id, verify, batch_scan, scan): an order for readers, since ops are found by name.
// Empty when check_op_index fails.
std::span<const OpEntry> op_index();

// The entry of a lower-cased op, or nullptr.
const OpEntry* find_op(std::string_view op);

// How the connection starts an op on a thread of its own (net/own_thread_op.hpp), given the op's
// entry and its request, which it copies; the op's progress and reply reach the client from
// there. Called on the connection's thread, once the road has done all it does before a bus tool.
using StartOwnThread = std::function<void(const OpEntry& entry, const Json& request)>;

// Answers one request through its entry, looked up once by the caller (nullptr: "unsupported
// op: {op}"): a session op after its family's prelude, a bus tool on the session's target after
// releasing the session's bus where the tool asks for it. A tool that runs on a thread of its
// own for this request (its entry's `own_thread`) is handed to `start_own_thread` instead, after
// the same release, and nothing is answered here. Without `start_own_thread` such a tool runs here
// too, reporting no progress.
std::optional<OpResult> run_op(const OpEntry* entry, const OpArgs& args, const StartOwnThread& start_own_thread);

// The road for a caller that starts no thread (the tests): every op is answered here.
OpResult run_op(const OpEntry* entry, const OpArgs& args);

}  // namespace tessiva::ops
