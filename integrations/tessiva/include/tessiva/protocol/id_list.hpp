// Lists of 16-bit IDs as requests write them (a parameter stream's list, a scan's host IDs): a
// JSON array of items, or one text of items between commas. The readers differ only in what they
// do with an item that is no ID.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessiva/protocol/json_text.hpp"

namespace tessiva::protocol {

// A list of IDs without duplicates, in the order they were first given. A request may name very
// many IDs, so each one is added in constant time instead of by searching the list.
class UniqueIds {
 public:
  // Adds `id` unless it is already in the list.
  void add(std::uint16_t id) {
    if (seen_[id]) return;
    seen_[id] = true;
    ids_.push_back(id);
  }

  bool empty() const { return ids_.empty(); }
  std::vector<std::uint16_t> take() && { return std::move(ids_); }

 private:
  std::bitset<65536> seen_;
  std::vector<std::uint16_t> ids_;
};

// What an item of a list reads as: an ID, nothing (the item is left out), or the error that
// refuses the whole list.
using IdItem = std::expected<std::optional<std::uint16_t>, std::string>;

struct IdListRules {
  // A text item that parse_hex_or_dec refuses: refuses the list with that error, or is left out.
  bool refuse_bad_text;
  // An array element that is not a string.
  IdItem (*element)(const Json& element);
};

// The IDs of `list`, without duplicates, in the order first given. The items of a text are its
// pieces between commas, each trimmed (empty ones are left out); the items of an array are its
// elements, a string element read as a text item, untrimmed. Any other JSON type gives no IDs.
std::expected<std::vector<std::uint16_t>, std::string> read_id_list(const Json& list, const IdListRules& rules);

}  // namespace tessiva::protocol
