// The connection family: ops that manage the session rather than move a motor (liveness, stop,
// enable/disable, state reads, closing, retargeting, capabilities, stream switches). They open
// the session's bus themselves where they need it.
#pragma once

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/protocol/request_fields.hpp"

namespace tessiva::ops {

OpResult handle_ping(const DispatchArgs& args);
OpResult handle_stop(const DispatchArgs& args);
OpResult handle_enable(const DispatchArgs& args);
OpResult handle_disable(const DispatchArgs& args);
OpResult handle_status(const DispatchArgs& args);
OpResult handle_state_once(const DispatchArgs& args);
OpResult handle_shutdown(const DispatchArgs& args);
OpResult handle_close_bus(const DispatchArgs& args);
OpResult handle_set_target(const DispatchArgs& args);
OpResult handle_state_stream(const DispatchArgs& args);
OpResult handle_param_stream(const DispatchArgs& args);
// The parameter stream switch of an op that insists on one vendor ("{vendor}_param_stream"), and
// that op's handler for a vendor's own rows.
OpResult handle_vendor_param_stream(const DispatchArgs& args, Vendor required);
template <Vendor V>
OpResult handle_param_stream_of(const DispatchArgs& args) {
  return handle_vendor_param_stream(args, V);
}
OpResult handle_poll_feedback_once(const DispatchArgs& args);

// capabilities.cpp: the capabilities document, built from the session's target and the vendor
// adapters.
OpResult handle_capabilities(const DispatchArgs& args);

}  // namespace tessiva::ops
