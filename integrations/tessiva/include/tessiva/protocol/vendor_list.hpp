// The vendors the server speaks, as one enum, and their protocol names, both made from the one list
// of vendors (quillomarin/vendors.def), so an enumerator cannot be without its name. Every layer
// passes a `Vendor` around (protocol/vendor.hpp declares it without this list); what a vendor does
// is reached through its adapter (vendors/adapter.hpp), which the vendor table
// (src/vendor_table.cpp) picks by this enum and makes from the same list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessiva/protocol/vendor.hpp"

namespace tessiva::protocol {

enum class Vendor : std::uint8_t {
#define QM_VENDOR(Enumerator, name) Enumerator,
#include "quillomarin/vendors.def"
};

// Every vendor once, in enum order.
inline constexpr Vendor kAllVendors[] = {
#define QM_VENDOR(Enumerator, name) Vendor::Enumerator,
#include "quillomarin/vendors.def"
};
inline constexpr std::size_t kVendorCount = std::size(kAllVendors);

// Each vendor's canonical lower-case name, in enum order: what the parsers accept and what replies
// and events write.
inline constexpr std::string_view kVendorNames[] = {
#define QM_VENDOR(Enumerator, name) #name,
#include "quillomarin/vendors.def"
};

// The vendor whose realtime parameter list a new connection's parameter stream starts with.
inline constexpr Vendor kDefaultStreamVendor = Vendor::Robstride;

}  // namespace tessiva::protocol

namespace tessiva {
using protocol::kAllVendors;
}  // namespace tessiva
