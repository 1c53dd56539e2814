// What the session holds of this vendor and how the server names it.
#pragma once

#include <memory>
#include <string_view>

#include "tessiva/vendors/traits.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"

namespace tessiva::vendors {

template <>
struct VendorTraits<Vendor::Damiao> {
  using Controller = std::shared_ptr<motor_vendor_damiao::DamiaoController>;
  using Motor = std::shared_ptr<motor_vendor_damiao::DamiaoMotor>;
  static const VendorAdapter& adapter();
};

}  // namespace tessiva::vendors
