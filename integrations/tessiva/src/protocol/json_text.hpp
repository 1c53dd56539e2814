// The one JSON writer and reader of the server. Every message leaves through `to_json_text`:
// compact, object members in ascending byte order of their keys, numbers in the shortest text
// that reads back to the same double ("1.0", "0.1", "1e16", "1e-7"), non-finite numbers as null.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessiva {

// Objects are std::map-backed, so members are kept sorted by key bytes.
using Json = nlohmann::json;

// A request nested deeper than this is refused before it is parsed, so that neither the reader
// nor the writer can run out of stack on a hostile message.
inline constexpr int kMaxJsonDepth = 128;

std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Shortest round-trip text of a double; NaN and infinities give "null".
void append_json_number(std::string& out, double value);

// Error: the reader's message, without "invalid json: " (the caller adds its own prefix).
std::expected<Json, std::string> parse_json(std::string_view text);

}  // namespace tessiva
