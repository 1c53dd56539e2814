// The register family's ops every vendor may answer: maintenance ops on the bound motor (clearing
// faults, control mode, feedback requests, storing, zeroing, active report, CAN time-out), each
// through the bound motor's adapter. A vendor's own register ops are in its folder.
#pragma once

#include <cstdint>

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

OpResult handle_clear_error(const DispatchArgs& args);
OpResult handle_ensure_mode(const DispatchArgs& args);
OpResult handle_request_feedback(const DispatchArgs& args);
OpResult handle_store_parameters(const DispatchArgs& args);
OpResult handle_set_zero_position(const DispatchArgs& args);
OpResult handle_set_active_report(const DispatchArgs& args);
OpResult handle_set_can_timeout_ms(const DispatchArgs& args, const std::uint32_t& timeout_ms);

// What set_can_timeout_ms puts into the motor ("timeout_ms"), read once and checked before the bus
// is opened.
Checked<std::uint32_t> check_set_can_timeout_ms(const Json& request);

}  // namespace tessiva::ops
