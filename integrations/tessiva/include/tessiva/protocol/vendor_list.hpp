// The vendors the server speaks, as one enum, and their protocol names. Every layer passes a
// `Vendor` around (protocol/vendor.hpp declares it without this list); what a vendor does is
// reached through its adapter (vendors/adapter.hpp), which the vendor table (src/vendor_table.cpp)
// picks by this enum. Adding a vendor adds its enumerator and its name here and its adapter there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessiva/protocol/vendor.hpp"

namespace tessiva::protocol {

enum class Vendor : std::uint8_t { Damiao, Hexfellow, Hightorque, MyActuator, Robstride };
inline constexpr Vendor kAllVendors[] = {Vendor::Damiao, Vendor::Hexfellow, Vendor::Hightorque, Vendor::MyActuator,
                                         Vendor::Robstride};
inline constexpr std::size_t kVendorCount = sizeof(kAllVendors) / sizeof(kAllVendors[0]);

// Each vendor's canonical lower-case name, in enum order: what the parsers accept and what replies
// and events write.
inline constexpr std::string_view kVendorNames[] = {"damiao", "hexfellow", "hightorque", "myactuator", "robstride"};

// The vendor whose realtime parameter list a new connection's parameter stream starts with.
inline constexpr Vendor kDefaultStreamVendor = Vendor::Robstride;

// Every enumerator listed once, in order, with its name: the vendor table and the name lookups
// index by the enumerator.
consteval bool vendors_in_order() {
  for (std::size_t i = 0; i < kVendorCount; ++i)
    if (static_cast<std::size_t>(kAllVendors[i]) != i) return false;
  return true;
}
static_assert(vendors_in_order(), "kAllVendors must list every Vendor once, in enum order");
static_assert(std::size(kVendorNames) == kVendorCount, "every Vendor needs its name, in enum order");

}  // namespace tessiva::protocol

namespace tessiva {
using protocol::kAllVendors;
}  // namespace tessiva
