// What the session holds of this vendor and how the server names it.
#pragma once

#include <memory>
#include <string_view>

#include "tessiva/vendors/traits.hpp"
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"

namespace tessiva::vendors {

template <>
struct VendorTraits<Vendor::Hexfellow> {
  using Controller = std::shared_ptr<motor_vendor_hexfellow::HexfellowController>;
  using Motor = std::shared_ptr<motor_vendor_hexfellow::HexfellowMotor>;
  static const VendorAdapter& adapter();
};

}  // namespace tessiva::vendors
