// The ops only Damiao motors have: the multi-motor state read, the Damiao parameter stream
// switch and the register reads and writes. Their rows are in the Damiao adapter.
#pragma once

#include <cstdint>

#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/protocol/request_fields.hpp"

namespace tessiva::vendors::damiao {

// state_many.cpp: fresh states of several Damiao motors on the session's controller.
OpResult handle_damiao_state_many(const OpArgs& args);

// The parameter stream switch that insists on a Damiao motor.
OpResult handle_damiao_param_stream(const OpArgs& args);

// A register write as checked: the register and its value of the op's type.
struct RegisterWrite {
  std::uint8_t rid;
  float f32;
  std::uint32_t u32;
};

OpResult handle_get_register_u32(const OpArgs& args);
OpResult handle_get_register_f32(const OpArgs& args);
OpResult handle_write_register_u32(const OpArgs& args, const RegisterWrite& write);
OpResult handle_write_register_f32(const OpArgs& args, const RegisterWrite& write);

// What the register writes put into the motor ("rid" and "value"), read once and checked before
// the bus is opened.
Checked<RegisterWrite> check_write_register_u32(const Json& request);
Checked<RegisterWrite> check_write_register_f32(const Json& request);

}  // namespace tessiva::vendors::damiao
