// The register family: maintenance ops on the bound motor (clearing faults, control mode,
// feedback requests, storing, zeroing, active report, CAN time-out), the Damiao register reads
// and writes, and (vendors/robstride/param_ops.hpp) the RobStride ping and parameter ops.
#pragma once

#include <cstdint>

#include "tessiva/ops/dispatch.hpp"

namespace tessiva::ops {

OpResult handle_clear_error(const DispatchArgs& args);
OpResult handle_ensure_mode(const DispatchArgs& args);
OpResult handle_request_feedback(const DispatchArgs& args);
OpResult handle_store_parameters(const DispatchArgs& args);
OpResult handle_set_zero_position(const DispatchArgs& args);
OpResult handle_set_active_report(const DispatchArgs& args);
// A register write as checked: the register and its value of the op's type.
struct RegisterWrite {
  std::uint8_t rid;
  float f32;
  std::uint32_t u32;
};

OpResult handle_set_can_timeout_ms(const DispatchArgs& args, const std::uint32_t& timeout_ms);
OpResult handle_get_register_u32(const DispatchArgs& args);
OpResult handle_get_register_f32(const DispatchArgs& args);
OpResult handle_write_register_u32(const DispatchArgs& args, const RegisterWrite& write);
OpResult handle_write_register_f32(const DispatchArgs& args, const RegisterWrite& write);

// What the writes put into the motor ("timeout_ms" of set_can_timeout_ms; "rid" and "value" of
// the register writes), read once and checked before the bus is opened.
Checked<std::uint32_t> check_set_can_timeout_ms(const Json& request);
Checked<RegisterWrite> check_write_register_u32(const Json& request);
Checked<RegisterWrite> check_write_register_f32(const Json& request);

}  // namespace tessiva::ops
