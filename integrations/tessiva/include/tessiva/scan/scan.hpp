// The scan and batch-scan tools, and what the vendors' scans share.
//
// A scan opens its own controller or bus from the session's target (read-only defaults), probes
// an ID range and closes what it opened before answering; it never touches the session. A scan
// may report each step through a progress sink (its adapter says so); the connection then runs it
// on a thread of its own and forwards the events to its client. Each vendor's scan is declared in
// its own folder (vendors/<vendor>/tools.hpp) and reached through its adapter.
//
// Inside a stopped op scope (motor_core/op_scope.hpp: its client is gone) a scan ends at its next
// probe, closes what it opened and answers with what it found so far, which nobody reads.
#pragma once

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"

namespace tessiva::commands {

// The sending end of a connection's unbounded progress channel. send() may be called from any
// thread.
class ProgressSender {
 public:
  virtual ~ProgressSender() = default;
  // False when the receiving end has gone; the value is then dropped and the scan goes on.
  virtual bool send(Json value) = 0;
};

// "scan": the vendor's scan (the request's "vendor", else the session's), through its adapter,
// reporting its steps to `progress` where the vendor's scan does (null: nowhere). The one entry
// of every scan, on the connection's thread or on one of its own.
OpResult cmd_scan_with_progress(const Json& request, const Target& defaults, ProgressSender* progress);
OpResult cmd_scan(const Json& request, const Target& defaults);

// Whether the scan a request asks for reports progress: read by the same rule as the scan's own.
bool scan_reports_progress(const Json& request, const Target& defaults);

// "batch_scan": one scan per listed vendor or request, answers merged.
OpResult cmd_batch_scan(const Json& request, const Target& defaults);

// Wraps `data` as {"type": "scan_progress", "op": "scan", "data": data} and hands it to the sink;
// without a sink, or once the receiver has gone, the event is dropped.
void emit_scan_progress(ProgressSender* progress, Json data);

}  // namespace tessiva::commands
