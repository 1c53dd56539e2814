// The register family: maintenance ops on the bound motor (clearing faults, control mode,
// feedback requests, storing, zeroing, active report, CAN time-out), the Damiao register reads
// and writes, and (vendors/robstride/param_ops.hpp) the RobStride ping and parameter ops.
#pragma once

#include "tessiva/ops/dispatch.hpp"

namespace tessiva::router::handlers {

OpResult handle_clear_error(const DispatchArgs& args);
OpResult handle_ensure_mode(const DispatchArgs& args);
OpResult handle_request_feedback(const DispatchArgs& args);
OpResult handle_store_parameters(const DispatchArgs& args);
OpResult handle_set_zero_position(const DispatchArgs& args);
OpResult handle_set_active_report(const DispatchArgs& args);
OpResult handle_set_can_timeout_ms(const DispatchArgs& args);
OpResult handle_get_register_u32(const DispatchArgs& args);
OpResult handle_get_register_f32(const DispatchArgs& args);
OpResult handle_write_register_u32(const DispatchArgs& args);
OpResult handle_write_register_f32(const DispatchArgs& args);

// What the writes put into the motor ("timeout_ms" of set_can_timeout_ms; "rid" and "value" of
// the register writes), checked before the bus is opened.
Done check_set_can_timeout_ms(const Json& request);
Done check_write_register_u32(const Json& request);
Done check_write_register_f32(const Json& request);

}  // namespace tessiva::router::handlers
