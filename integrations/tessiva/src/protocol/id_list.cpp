// The reader of ID lists.
#include "tessiva/protocol/id_list.hpp"

#include <string_view>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"

namespace tessiva::protocol {

namespace {

IdItem text_item(std::string_view text, const IdListRules& rules) {
  auto id = parse_hex_or_dec(text);
  // An unparseable piece is an error only under refuse_bad_text; otherwise it is skipped.
  if (id) return *id;
  if (rules.refuse_bad_text) return std::unexpected(std::move(id.error()));
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint16_t>, std::string> read_id_list(const Json& list, const IdListRules& rules) {
  UniqueIds ids;
  // An error item stops the whole read; an empty item adds nothing.
  auto take = [&](IdItem item) -> std::expected<void, std::string> {
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item) ids.add(**item);
    return {};
  };
  // A string is split on commas and each piece is trimmed, with empty pieces skipped. For example,
  // "0x10, 5,,20" yields 16, 5 and 20.
  if (list.is_string()) {
    std::string_view rest = list.get_ref<const std::string&>();
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_unicode(rest.substr(0, comma));
      if (!piece.empty())
        if (auto taken = take(text_item(piece, rules)); !taken) return std::unexpected(std::move(taken.error()));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (list.is_array()) {
    for (const Json& e : list) {
      // String elements follow the same text rule as above; every other element is judged by
      // rules.element.
      IdItem item = e.is_string() ? text_item(e.get_ref<const std::string&>(), rules) : rules.element(e);
      if (auto taken = take(std::move(item)); !taken) return std::unexpected(std::move(taken.error()));
    }
  }
  // A list that is neither a string nor an array yields no IDs.
  return std::move(ids).take();
}

}  // namespace tessiva::protocol
