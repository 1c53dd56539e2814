// A vendor as every layer passes it around: the type and its protocol names, without the list of
// vendors. Its enumerators are in protocol/vendor_list.hpp, which only the code that names a
// vendor or walks the list includes; the rest passes a Vendor on without knowing which there are.
// An edit to the list recompiles only the files that include it. Adding a vendor recompiles the
// server's sources all the same (all but the networking library's boost_impl.cpp): the server
// links every listed driver, or its codecs, and the new one's include folder joins their command
// lines.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessiva::protocol {

enum class Vendor : std::uint8_t;

// The session's vendor when the command line names none (defined with the names, in
// protocol/target.cpp).
extern const Vendor kDefaultVendor;

// The canonical lower-case name: what the parsers accept and what replies and events write.
std::string_view vendor_name(Vendor v);

// Full Unicode lower-casing, no trimming. The error quotes the input as sent.
std::expected<Vendor, std::string> vendor_from_str(std::string_view text);

}  // namespace tessiva::protocol
