// Bus scans. The RobStride scan reports each step through a progress sink while it runs on a
// thread of its own; the connection forwards those events to its client.
#pragma once

#include "tessiva/json_text.hpp"
#include "tessiva/model.hpp"

namespace tessiva::commands {

// The sending end of a connection's unbounded progress channel.
class ProgressSender {
 public:
  virtual ~ProgressSender() = default;
  // False when the receiving end has gone; the value is then dropped and the scan goes on.
  virtual bool send(Json value) = 0;
};

// The scan and batch-scan tools (dispatch steps 8 and 7).
OpResult cmd_scan(const Json& request, const Target& defaults);
OpResult cmd_batch_scan(const Json& request, const Target& defaults);

// Wraps `data` as {"type": "scan_progress", "op": "scan", "data": data} and hands it to the sink;
// without a sink, or once the receiver has gone, the event is dropped.
void emit_scan_progress(ProgressSender* progress, Json data);

// Runs on its own thread with copies of the request and the session's target. `progress` may be
// null (no events).
OpResult cmd_scan_robstride_with_progress(const Json& message, const Target& target, ProgressSender* progress);

}  // namespace tessiva::commands
