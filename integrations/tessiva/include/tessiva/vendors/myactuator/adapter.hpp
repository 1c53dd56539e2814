// The server's MyActuator adapter: the one opener of MyActuator controllers (classic SocketCAN or
// SocketCAN FD).
#pragma once

#include "tessiva/session/session.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"

namespace tessiva::vendors::myactuator {

extern const VendorAdapter kAdapter;

// A controller on `transport` (auto: classic SocketCAN) with no motor added; the caller closes it.
Opened<motor_vendor_myactuator::MyActuatorController> open_controller(const Target& target, Transport transport,
                                                                      OpenFor who);

}  // namespace tessiva::vendors::myactuator
