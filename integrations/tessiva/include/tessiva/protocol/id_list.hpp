// A list of 16-bit IDs without duplicates, in the order they were first given. A request may name
// very many IDs (a parameter stream's list, a scan's host IDs), so each one is added in constant
// time instead of by searching the list.
#pragma once

#include <bitset>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessiva::protocol {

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

}  // namespace tessiva::protocol
