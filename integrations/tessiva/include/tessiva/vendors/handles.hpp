// What the session holds of each vendor: its open controller and its bound motor, one variant
// alternative per vendor in `Vendor` order, built from the per-vendor traits that each vendor's
// folder specialises (vendors/traits.hpp).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "tessiva/vendors/traits.hpp"
#include "tessiva/vendors/damiao/traits.hpp"
#include "tessiva/vendors/hexfellow/traits.hpp"
#include "tessiva/vendors/hightorque/traits.hpp"
#include "tessiva/vendors/myactuator/traits.hpp"
#include "tessiva/vendors/robstride/traits.hpp"

namespace tessiva::vendors {

namespace detail {

template <std::size_t... I>
auto controller_variant(std::index_sequence<I...>) -> std::variant<typename VendorTraits<kAllVendors[I]>::Controller...>;
template <std::size_t... I>
auto motor_variant(std::index_sequence<I...>) -> std::variant<typename VendorTraits<kAllVendors[I]>::Motor...>;

using Indices = std::make_index_sequence<protocol::kVendorCount>;

}  // namespace detail

// index() is the vendor.
using ControllerHandle = decltype(detail::controller_variant(detail::Indices{}));
using MotorHandle = decltype(detail::motor_variant(detail::Indices{}));

// Calls f.template operator()<V>() for every vendor in order; for tables built from the traits.
template <class F>
constexpr void for_each_vendor(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f.template operator()<kAllVendors[I]>(), ...); }(detail::Indices{});
}

}  // namespace tessiva::vendors
