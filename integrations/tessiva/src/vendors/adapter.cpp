// The vendor table: one adapter per vendor. A vendor missing here fails to compile (-Wswitch).
#include "tessiva/vendors/adapter.hpp"

#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"
#include "tessiva/vendors/hightorque/adapter.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"

namespace tessiva::vendors {

const VendorAdapter& adapter_for(Vendor vendor) {
  switch (vendor) {
    case Vendor::Damiao: return damiao::kAdapter;
    case Vendor::Hexfellow: return hexfellow::kAdapter;
    case Vendor::Hightorque: return hightorque::kAdapter;
    case Vendor::MyActuator: return myactuator::kAdapter;
    case Vendor::Robstride: return robstride::kAdapter;
  }
  return damiao::kAdapter;  // not reached: every Vendor has its case
}

}  // namespace tessiva::vendors
