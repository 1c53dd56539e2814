// Helpers of the session's tick work that the op handlers share.
#pragma once

#include "tessiva/json_text.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace tessiva::session {

// I8 as a signed integer, U8/U16/U32 as unsigned integers, F32 widened to double (null when not
// finite).
Json robstride_param_value_json(const motor_vendor_robstride::ParameterValue& value);

}  // namespace tessiva::session
