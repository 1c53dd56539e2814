// The vendor table: each vendor's adapter, in `Vendor` order, made from the one list of vendors
// (quillomarin/vendors.def). It names each vendor's kAdapter by declaring it here, as the vendor's
// own adapter.hpp does, so it includes no vendor's folder and a new vendor is one line of the list;
// a vendor listed without its adapter does not link ("undefined reference to
// tessiva::vendors::<name>::kAdapter"). Everything below the vendor folders reaches a vendor through
// vendors::adapter_for, which the vendor interface declares.
#include <cstddef>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::vendors {

#define QM_VENDOR(Enumerator, name) \
  namespace name {                  \
  extern const VendorAdapter kAdapter; \
  }
#include "quillomarin/vendors.def"

namespace {

// In `Vendor` order; op_index_test checks that each adapter says it is its enumerator's.
constexpr const VendorAdapter* kAdapters[] = {
#define QM_VENDOR(Enumerator, name) &name::kAdapter,
#include "quillomarin/vendors.def"
};

}  // namespace

const VendorAdapter& adapter_for(Vendor vendor) { return *kAdapters[static_cast<std::size_t>(vendor)]; }

}  // namespace tessiva::vendors
