// Damiao parameters are the motor's registers: the parameter id is the register id.
#pragma once

#include <cstdint>

#include "kestrun_lib.hpp"

namespace kestrun::vendor_params::damiao {

// The id is checked before the handle's vendor, so an id above 255 gives the range text on any handle.
Result<float> get_param_f32(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms);
Result<uint32_t> get_param_u32(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms);
Status write_param_f32(HandleInner& handle, uint16_t param_id, float value);
Status write_param_u32(HandleInner& handle, uint16_t param_id, uint32_t value);

}  // namespace kestrun::vendor_params::damiao
