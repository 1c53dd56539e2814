// The vendor table: each vendor's adapter, in `Vendor` order. The one file that includes every
// vendor's folder, so it sits above all of them (ARCHITECTURE.md); everything below reaches a
// vendor through vendors::adapter_for, which the vendor interface declares.
#include <array>
#include <cstddef>

#include "tessiva/vendors/adapter.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"
#include "tessiva/vendors/hightorque/adapter.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::vendors {

namespace {

constexpr std::array<const VendorAdapter*, protocol::kVendorCount> kAdapters{
    &damiao::kAdapter, &hexfellow::kAdapter, &hightorque::kAdapter, &myactuator::kAdapter, &robstride::kAdapter,
};

}  // namespace

const VendorAdapter& adapter_for(Vendor vendor) { return *kAdapters[static_cast<std::size_t>(vendor)]; }

}  // namespace tessiva::vendors
