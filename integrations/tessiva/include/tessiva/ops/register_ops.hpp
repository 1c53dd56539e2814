// The register family's ops every vendor may answer: maintenance ops on the bound motor (clearing
// faults, control mode, feedback requests, storing, zeroing, active report, CAN time-out), each
// through the bound motor's adapter. A vendor's own register ops are in its folder.
#pragma once

#include <chrono>
#include <cstdint>

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

// What ensure_mode puts into the motor: "mode" as the session's vendor reads it, and the wait
// ("timeout_ms"). Read once before the bus is opened, but a mode the vendor refuses is answered
// only after the bus's errors and the vendor's own refusal of the op, as it always was: a session
// whose bus cannot be opened answers with that error whatever the mode.
struct ModeRequest {
  Checked<std::uint8_t> mode;  // unread (0) for a vendor without ensure_mode
  std::chrono::milliseconds timeout;
};

OpResult handle_clear_error(const OpArgs& args);
OpResult handle_ensure_mode(const OpArgs& args, const ModeRequest& request);
OpResult handle_request_feedback(const OpArgs& args);
OpResult handle_store_parameters(const OpArgs& args);
OpResult handle_set_zero_position(const OpArgs& args);
OpResult handle_set_active_report(const OpArgs& args, const bool& enabled);
OpResult handle_set_can_timeout_ms(const OpArgs& args, const std::uint32_t& timeout_ms);

// What the ops put into the motor, each read once before the bus is opened: the time-out
// set_can_timeout_ms gives the motor ("timeout_ms"), checked; whether set_active_report switches
// the report on ("enabled": only a JSON false switches it off); ensure_mode's request.
Checked<std::uint32_t> check_set_can_timeout_ms(const Json& request);
Checked<bool> check_set_active_report(const Json& request);
Checked<ModeRequest> check_ensure_mode(const Json& request, const Target& target);

}  // namespace tessiva::ops
