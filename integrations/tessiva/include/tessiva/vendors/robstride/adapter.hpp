// The server's RobStride adapter: the one opener of RobStride controllers (classic SocketCAN or
// SocketCAN FD), and the JSON form of a parameter value.
#pragma once

#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace tessiva::vendors::robstride {

extern const VendorAdapter kAdapter;

// A controller on `transport` (auto: classic SocketCAN) with no motor added; the caller closes it.
Opened<motor_vendor_robstride::RobstrideController> open_controller(const Target& target, Transport transport,
                                                                    OpenFor who);

// I8 as a signed integer, U8/U16/U32 as unsigned integers, F32 widened to double (null when not
// finite).
Json param_value_json(const motor_vendor_robstride::ParameterValue& value);

}  // namespace tessiva::vendors::robstride
