// The vendor and transport names of the protocol and their case-insensitive readers.
#include "tessiva/protocol/target.hpp"

#include <array>
#include <utility>

#include "tessiva/protocol/text.hpp"
#include "tessiva/vendors/handles.hpp"

namespace tessiva::protocol {
namespace {

// Each vendor's name as its folder gives it.
constexpr auto kVendors = [] {
  std::array<std::pair<Vendor, std::string_view>, vendors::kVendorCount> names{};
  std::size_t i = 0;
  vendors::for_each_vendor([&]<Vendor V>() { names[i++] = {V, vendors::VendorTraits<V>::name}; });
  return names;
}();

constexpr std::array<std::pair<Transport, std::string_view>, 4> kTransports{{
    {Transport::Auto, "auto"},
    {Transport::SocketCan, "socketcan"},
    {Transport::SocketCanFd, "socketcanfd"},
    {Transport::DmSerial, "dm-serial"},
}};

}  // namespace

std::string_view vendor_name(Vendor v) {
  for (const auto& [value, name] : kVendors)
    if (value == v) return name;
  return "unknown";
}

std::string_view transport_name(Transport t) {
  for (const auto& [value, name] : kTransports)
    if (value == t) return name;
  return "unknown";
}

std::expected<Vendor, std::string> vendor_from_str(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  for (const auto& [value, name] : kVendors)
    if (lower == name) return value;
  return std::unexpected("unsupported vendor: " + std::string(text));
}

std::expected<Transport, std::string> transport_from_str(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  for (const auto& [value, name] : kTransports)
    if (lower == name) return value;
  return std::unexpected("unsupported transport: " + std::string(text));
}

}  // namespace tessiva::protocol
