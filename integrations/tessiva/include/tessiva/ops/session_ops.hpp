// The connection family (Family::NoPrelude): ops that manage the session rather than move a motor
// (liveness, stop, enable/disable, state reads, closing, retargeting, capabilities, stream
// switches). They open the session's bus themselves where they need it.
#pragma once

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/protocol/request_fields.hpp"

namespace tessiva::ops {

OpResult handle_ping(const OpArgs& args);
OpResult handle_stop(const OpArgs& args);
OpResult handle_enable(const OpArgs& args);
OpResult handle_disable(const OpArgs& args);
OpResult handle_status(const OpArgs& args);
OpResult handle_state_once(const OpArgs& args);
OpResult handle_shutdown(const OpArgs& args);
OpResult handle_close_bus(const OpArgs& args);
OpResult handle_set_target(const OpArgs& args);
OpResult handle_state_stream(const OpArgs& args);
OpResult handle_param_stream(const OpArgs& args);
// The parameter stream switch of an op that insists on one vendor ("{vendor}_param_stream"), and
// that op's handler for a vendor's own rows.
OpResult handle_vendor_param_stream(const OpArgs& args, Vendor required);
template <Vendor V>
OpResult handle_param_stream_of(const OpArgs& args) {
  return handle_vendor_param_stream(args, V);
}
OpResult handle_poll_feedback_once(const OpArgs& args);

// capabilities.cpp: the capabilities document, built from the session's target and the vendor
// adapters.
OpResult handle_capabilities(const OpArgs& args);

}  // namespace tessiva::ops
