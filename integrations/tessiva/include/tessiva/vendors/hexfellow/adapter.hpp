// The server's HexFellow adapter: the one opener of HexFellow controllers (SocketCAN FD only).
#pragma once

#include "tessiva/session/session.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"

namespace tessiva::vendors::hexfellow {

extern const VendorAdapter kAdapter;

// "mode" of ensure_mode, the drive mode: 5 MIT ("mit", "1", the default), 1 profile position
// ("pos_vel", "2").
std::expected<std::uint8_t, std::string> parse_mode(const Json& request);

// A controller on SocketCAN FD (the transport must be auto or socketcanfd) with no motor added;
// the caller closes it.
Opened<motor_vendor_hexfellow::HexfellowController> open_controller(const Target& target, Transport transport,
                                                                    OpenFor who);

}  // namespace tessiva::vendors::hexfellow
