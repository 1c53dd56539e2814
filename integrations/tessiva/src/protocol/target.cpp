// The vendor and transport names of the protocol and their case-insensitive readers.
#include "tessiva/protocol/target.hpp"

#include <array>
#include <utility>

#include "tessiva/protocol/text.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::protocol {
namespace {

// transport_name and transport_from_str scan this table in order, so a Transport with no row
// prints as "unknown" and cannot be parsed from text.
constexpr std::array<std::pair<Transport, std::string_view>, 4> kTransports{{
    {Transport::Auto, "auto"},
    {Transport::SocketCan, "socketcan"},
    {Transport::SocketCanFd, "socketcanfd"},
    {Transport::DmSerial, "dm-serial"},
}};

}  // namespace

const Vendor kDefaultVendor = Vendor::Damiao;

std::string_view vendor_name(Vendor v) {
  const auto i = static_cast<std::size_t>(v);
  // Names are indexed by the enum's underlying value, so kVendorNames must follow the enum order;
  // an out-of-range value gives "unknown".
  return i < kVendorCount ? kVendorNames[i] : "unknown";
}

std::string_view transport_name(Transport t) {
  for (const auto& [value, name] : kTransports)
    if (value == t) return name;
  return "unknown";
}

std::expected<Vendor, std::string> vendor_from_str(std::string_view text) {
  // Lowercased before comparing, so "SocketCAN" matches "socketcan"; the error message keeps the
  // text as it was given.
  const std::string lower = to_lower_unicode(text);
  for (Vendor v : kAllVendors)
    if (lower == vendor_name(v)) return v;
  return std::unexpected("unsupported vendor: " + std::string(text));
}

std::expected<Transport, std::string> transport_from_str(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  for (const auto& [value, name] : kTransports)
    if (lower == name) return value;
  return std::unexpected("unsupported transport: " + std::string(text));
}

}  // namespace tessiva::protocol
