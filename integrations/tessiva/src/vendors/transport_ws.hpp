// Openers for the scans and ID tools. They take the caller's transport (a scan's "transport"
// may differ from the session's), return a controller the caller closes itself, add no motor,
// and pass a bus error on as its bare text.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "tessiva/model.hpp"
#include "motor_core/bus.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"

namespace tessiva::vendors {

template <class T>
using Opened = std::expected<std::shared_ptr<T>, std::string>;

Opened<motor_vendor_damiao::DamiaoController> open_damiao_controller(const Target& target, Transport transport);
Opened<motor_vendor_hexfellow::HexfellowController> open_hexfellow_controller(const Target& target,
                                                                              Transport transport);
Opened<motor_vendor_robstride::RobstrideController> open_robstride_controller(const Target& target,
                                                                              Transport transport);
Opened<motor_vendor_myactuator::MyActuatorController> open_myactuator_controller(const Target& target,
                                                                                 Transport transport);
std::expected<motor_core::CanBusPtr, std::string> open_hightorque_bus(const Target& target, Transport transport);

}  // namespace tessiva::vendors
