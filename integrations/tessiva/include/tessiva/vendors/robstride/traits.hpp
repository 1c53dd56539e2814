// What the session holds of this vendor and how the server names it.
#pragma once

#include <memory>
#include <string_view>

#include "tessiva/vendors/traits.hpp"
#include "motor_vendors/robstride/robstride_controller.hpp"

namespace tessiva::vendors {

template <>
struct VendorTraits<Vendor::Robstride> {
  using Controller = std::shared_ptr<motor_vendor_robstride::RobstrideController>;
  using Motor = std::shared_ptr<motor_vendor_robstride::RobstrideMotor>;
  static const VendorAdapter& adapter();
};

}  // namespace tessiva::vendors
