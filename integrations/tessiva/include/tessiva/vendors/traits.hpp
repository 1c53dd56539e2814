// The per-vendor traits each vendor's folder specialises (vendors/<vendor>/traits.hpp): the
// controller and motor handle types the session holds, and its adapter.
#pragma once

#include "tessiva/protocol/vendor.hpp"

namespace tessiva::vendors {

struct VendorAdapter;

// Specialisations give: `using Controller`, `using Motor`, `static const VendorAdapter& adapter()`.
template <Vendor V>
struct VendorTraits;

}  // namespace tessiva::vendors
