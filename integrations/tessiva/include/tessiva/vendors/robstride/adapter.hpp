// The server's RobStride adapter: the one opener of RobStride controllers (classic SocketCAN or
// SocketCAN FD), and the JSON form of a parameter value.
#pragma once

#include "tessiva/session/session.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace tessiva::vendors::robstride {

extern const VendorAdapter kAdapter;

// The RobStride parameters a parameter stream reads, in the order the snapshot lists them.
std::span<const std::uint16_t> realtime_ids();
std::span<const std::uint16_t> full_ids();

// "mode" of ensure_mode, the run mode: 0 MIT, 1 position, 2 velocity.
std::expected<std::uint8_t, std::string> parse_mode(const Json& request);

// A controller on `transport` (auto: classic SocketCAN) with no motor added; the caller closes it.
Opened<motor_vendor_robstride::RobstrideController> open_controller(const Target& target, Transport transport,
                                                                    OpenFor who);

// I8 as a signed integer, U8/U16/U32 as unsigned integers, F32 widened to double (null when not
// finite).
Json param_value_json(const motor_vendor_robstride::ParameterValue& value);

}  // namespace tessiva::vendors::robstride
