// An op as the op index lists it: its name, its family and what answers it. The rows are
// vocabulary because every layer that has ops writes them: the shared ops (ops/op_index.cpp) and
// each vendor's own, which its adapter hands to the index (vendors/adapter.hpp). How a row is run
// is the op index's (ops/op_index.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"

// Named by reference only; defined above this layer.
namespace tessiva::session {
class SessionCtx;
}  // namespace tessiva::session
namespace tessiva::ops {
struct ParamStream;
}  // namespace tessiva::ops
namespace tessiva::scan {
class ProgressSender;
}  // namespace tessiva::scan

namespace tessiva::protocol {

// A family decides what is made sure of before its ops run (ops/op_index.hpp). NoPrelude ops
// (the connection and status ops, and vendors' reads and stream switches like them) are given
// nothing and open the bus themselves where they need it. The op index lists its rows in this
// order.
enum class Family : std::uint8_t { NoPrelude, Control, Auxiliary, Register, BusTool };

// Everything a session op may read or change: the lower-cased op, its request, the connection's
// session and streams, and its tick period.
struct OpArgs {
  std::string_view op;
  const Json& request;
  session::SessionCtx& session;
  bool& state_stream;
  ops::ParamStream& param_stream;
  std::uint64_t dt_ms;
};

// What a family makes sure of before its op's handler runs (the session's bus, a bound motor).
using Prelude = Done (*)(const OpArgs& args);

// An op that, for the requests `applies` accepts, runs on a thread of its own and reports
// progress events while its connection waits for its result. Both functions may be called from
// any thread; `run` gets copies of the request and of the session's target.
struct ThreadedOp {
  bool (*applies)(const Json& request, const Target& session_target);
  OpResult (*run)(const Json& request, const Target& session_target, scan::ProgressSender* progress);
};

// Whether the capabilities document names a vendor's own op among that vendor's
// "ops_vendor_native". The document is published and fixed: it names some own ops and not others
// (and a few shared ops besides, which the vendor's adapter names), so every own row says which it
// is, and the shared rows say nothing (op_index_test holds both).
enum class Advertised : std::uint8_t { Unsaid, Yes, No };

struct OpEntry {
  std::string_view op;  // lower-case: a client's op is looked up lower-cased (the index refuses others)
  Family family;
  // Session ops: the answer, given the op's arguments and the family's prelude
  // (ops::unchecked_op or ops::checked_op).
  OpResult (*handler)(const OpArgs& args, Prelude prelude) = nullptr;
  // Bus tools: the answer from the request and the session's target alone.
  OpResult (*tool)(const Json& request, const Target& defaults) = nullptr;
  // Bus tools that may probe the bus the session holds close it first.
  bool release_session_first = false;
  // Set for an op that may run on its own thread (a scan that reports its progress).
  const ThreadedOp* own_thread = nullptr;
  // A vendor's own op: Yes or No; a shared op: Unsaid.
  Advertised advertised = Advertised::Unsaid;
};

}  // namespace tessiva::protocol

// The op vocabulary every layer with ops speaks.
namespace tessiva {
using protocol::Advertised;
using protocol::OpArgs;
using protocol::Family;
using protocol::OpEntry;
using protocol::Prelude;
using protocol::ThreadedOp;
}  // namespace tessiva
