// Field readers shared by the op handlers, the scans and the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tessiva/json_text.hpp"
#include "tessiva/model.hpp"

namespace tessiva::commands {

// Decimal, or hexadecimal after a lower-case "0x"; one optional "+"; no blanks.
// Error: "invalid integer {text}: {reason}" with the input unchanged.
std::expected<std::uint16_t, std::string> parse_hex_or_dec(std::string_view text);
std::expected<std::uint32_t, std::string> parse_u32_hex_or_dec(std::string_view text);

// The standard unsigned rule alone: "+"?digits, in the given base. Error: the reason only
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view digits, unsigned base, std::uint64_t max);

// Never fails: a string member goes through parse_hex_or_dec, a non-negative integer keeps its
// low 16 bits, anything else (or a failed parse) gives `fallback`.
std::uint16_t as_u16(const Json& msg, std::string_view key, std::uint16_t fallback);

// A string member "vendor" / "transport" is parsed (its error returned); any other type, or no
// member, gives the default.
std::expected<Vendor, std::string> parse_vendor_in_msg(const Json& msg, Vendor fallback);
std::expected<Transport, std::string> parse_transport_in_msg(const Json& msg, Transport fallback);

// The member `key` of an object message, or nullptr.
const Json* member(const Json& msg, std::string_view key);

}  // namespace tessiva::commands
