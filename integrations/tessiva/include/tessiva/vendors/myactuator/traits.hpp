// What the session holds of this vendor and how the server names it.
#pragma once

#include <memory>
#include <string_view>

#include "tessiva/vendors/traits.hpp"
#include "motor_vendors/myactuator/myactuator_controller.hpp"

namespace tessiva::vendors {

template <>
struct VendorTraits<Vendor::MyActuator> {
  using Controller = std::shared_ptr<motor_vendor_myactuator::MyActuatorController>;
  using Motor = std::shared_ptr<motor_vendor_myactuator::MyActuatorMotor>;
  static const VendorAdapter& adapter();
};

}  // namespace tessiva::vendors
