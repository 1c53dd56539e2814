// What the session holds of this vendor: the driver's controller and motor, each by shared
// pointer. Declaring their vendor here lets the session's handles take them.
#pragma once

#include <memory>
#include <type_traits>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/session/handles.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"

namespace tessiva::session {

template <>
struct HandleVendor<std::shared_ptr<motor_vendor_damiao::DamiaoController>>
    : std::integral_constant<protocol::Vendor, protocol::Vendor::Damiao> {};
template <>
struct HandleVendor<std::shared_ptr<motor_vendor_damiao::DamiaoMotor>>
    : std::integral_constant<protocol::Vendor, protocol::Vendor::Damiao> {};

}  // namespace tessiva::session
