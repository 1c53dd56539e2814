// The vendor table: each vendor's adapter, in `Vendor` order. The one file that includes every
// vendor's folder, so it sits above all of them (ARCHITECTURE.md); everything below reaches a
// vendor through vendors::adapter_for, which the vendor interface declares.
#include <cstddef>
#include <iterator>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"
#include "tessiva/vendors/hightorque/adapter.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"

namespace tessiva::vendors {

namespace {

// In `Vendor` order; op_index_test checks that each adapter says it is its enumerator's.
constexpr const VendorAdapter* kAdapters[] = {
    &damiao::kAdapter, &hexfellow::kAdapter, &hightorque::kAdapter, &myactuator::kAdapter, &robstride::kAdapter,
};
static_assert(std::size(kAdapters) == protocol::kVendorCount, "every Vendor needs its adapter in the table");

}  // namespace

const VendorAdapter& adapter_for(Vendor vendor) { return *kAdapters[static_cast<std::size_t>(vendor)]; }

}  // namespace tessiva::vendors
