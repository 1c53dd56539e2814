// Op dispatch over a table: the lower-cased op is offered to the handler families in a fixed
// order until one takes it; the bus tools come after them, and an op nobody takes is
// "unsupported op: {op}". Which op belongs to which family is written once, in the op index
// (op_index.hpp); the server looks an op up there once and runs its entry (run_op), and the
// walk here serves callers that hand it a table of their own.
//
// Runs on the connection's thread, synchronously: a handler that waits on the bus holds its
// connection (and only its connection) until it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

// One family's answer: not one of its ops, or its success value / failure text. A family that
// recognises an op always answers it, so a later family never sees that op.
class HandlerResult {
 public:
  static HandlerResult not_handled() { return HandlerResult{}; }
  static HandlerResult success(Json value) { return HandlerResult{OpResult{std::move(value)}}; }
  static HandlerResult failure(std::string text) { return HandlerResult{OpResult{std::unexpect, std::move(text)}}; }

  bool handled() const { return result_.has_value(); }
  OpResult take() && { return std::move(*result_); }

 private:
  HandlerResult() = default;
  explicit HandlerResult(OpResult r) : result_(std::move(r)) {}
  std::optional<OpResult> result_;
};

using HandlerFamily = HandlerResult (*)(const DispatchArgs&);

// A bus tool opens buses of its own from the session's target (read-only defaults). Scans may
// first release the session's bus when they could touch it.
struct BusTool {
  std::string_view op;
  bool release_session_first;
  OpResult (*run)(const Json& request, const Target& defaults);
};

struct DispatchTable {
  std::span<const HandlerFamily> families;
  std::span<const BusTool> tools;
};

// Families in order: connection, control, auxiliary, register; then the tools set_id, verify,
// batch_scan and scan. Built from the op index (op_index.cpp).
const DispatchTable& default_dispatch_table();

OpResult dispatch_op(std::string_view op, const Json& request, session::SessionCtx& session, bool& state_stream,
                     ParamStream& param_stream, std::uint64_t dt_ms,
                     const DispatchTable& table = default_dispatch_table());

// Closes the session's own bus when the scan tool `op` ("scan" or "batch_scan") may probe its
// vendor and that vendor's scan would compete for the bus (its adapter says so). Switches both
// streams off when it does. A "scan" probes its own vendor; batch lists in its request count too,
// so that a doubt releases the bus rather than leaving a second controller beside the session's.
void release_session_before_scan(std::string_view op, const Json& request, session::SessionCtx& session,
                                 bool& state_stream, ParamStream& param_stream);

// Whether a scan or batch scan of `request` will probe `vendor` (scan::scans_requested), the
// request's own vendor falling back to `default_vendor`.
bool scan_request_may_include_vendor(const Json& request, Vendor default_vendor, Vendor vendor);

}  // namespace tessiva::ops
