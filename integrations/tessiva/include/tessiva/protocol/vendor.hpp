// The vendors the server speaks, as one enum. Everything else about a vendor (its name, its
// handle types, its adapter) is looked up from its folder through vendors/handles.hpp, which
// builds the session's handle variants in this order, so a vendor's enumerator is also its
// alternative's index. Adding a vendor adds its enumerator here and its include there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessiva::vendors {

enum class Vendor : std::uint8_t { Damiao, Hexfellow, Hightorque, MyActuator, Robstride };
inline constexpr Vendor kAllVendors[] = {Vendor::Damiao, Vendor::Hexfellow, Vendor::Hightorque, Vendor::MyActuator,
                                         Vendor::Robstride};
inline constexpr std::size_t kVendorCount = sizeof(kAllVendors) / sizeof(kAllVendors[0]);

// The session's vendor when the command line names none.
inline constexpr Vendor kDefaultVendor = Vendor::Damiao;

// The vendor whose realtime parameter list a new connection's parameter stream starts with.
inline constexpr Vendor kDefaultStreamVendor = Vendor::Robstride;

// Every enumerator listed once, in order: the variants' indices depend on it.
consteval bool vendors_in_order() {
  for (std::size_t i = 0; i < kVendorCount; ++i)
    if (static_cast<std::size_t>(kAllVendors[i]) != i) return false;
  return true;
}
static_assert(vendors_in_order(), "kAllVendors must list every Vendor once, in enum order");

}  // namespace tessiva::vendors
