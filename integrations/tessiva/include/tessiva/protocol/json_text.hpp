// The one JSON writer and reader of the server. Every message leaves through `to_json_text`:
// compact, object members in ascending byte order of their keys, numbers in the shortest text
// that reads back to the same double ("1.0", "0.1", "1e16", "1e-7"), non-finite numbers as null.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessiva::protocol {

// Objects are std::map-backed, so members are kept sorted by key bytes.
using Json = nlohmann::json;

// What one request may cost. A robot's requests are small (a few hundred JSON values at most);
// these limits are far above that and keep the memory one message can take in the server to a few
// times its size, whatever it holds. A larger request is refused before its parse tree is built.
//
// Longest text message read; a longer one ends the connection with the WebSocket close code 1009
// ("message too big") before it is held in memory.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;
// Deepest nesting of arrays and objects: neither the reader nor the writer may run out of stack.
// Refused as "nesting deeper than 128 levels".
inline constexpr int kMaxJsonDepth = 128;
// Most JSON values (every array, object, number, string, boolean and null; keys do not count) in
// one request: a tree of millions of empty objects costs a hundred times its text. Refused as
// "more than 10000 values".
inline constexpr std::size_t kMaxJsonValues = 10'000;

std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Shortest round-trip text of a double; NaN and infinities give "null".
void append_json_number(std::string& out, double value);

// Builds the tree in one pass, stopping as soon as a limit above is passed. Error: the reader's
// message, or the limit passed, without "invalid json: " (the caller adds its own prefix).
std::expected<Json, std::string> parse_json(std::string_view text);

}  // namespace tessiva::protocol

// The JSON value every layer speaks.
namespace tessiva {
using protocol::Json;
}  // namespace tessiva
