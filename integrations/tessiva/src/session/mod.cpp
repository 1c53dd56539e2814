/*
 * Session helpers decide whether a model name means no single motor, report the open controller's
 * vendor and tear the session down. model_is_auto strips ASCII and listed Unicode spaces from both
 * ends before a case-folded comparison. disconnect drops the active command and the motor first,
 * then closes whichever bus the controller variant holds.
 */
#include "tessiva/session/mod.hpp"

#include <cctype>
#include <type_traits>
#include <utility>

namespace tessiva::session {

bool SessionCtx::model_is_auto(std::string_view model) {
  // Unicode white space: the ASCII set plus the multi-byte spaces a pasted name may carry.
  auto is_space_at = [&](std::size_t i, bool from_end) -> std::size_t {
    static constexpr std::string_view kMulti[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                  "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                  "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
                                                  "\u0085"};
    // When from_end is set, i is the position just past the candidate, so the trailing loop passes
    // e and the byte before it is examined.
    const char c = from_end ? model[i - 1] : model[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto m : kMulti) {
      // A multi-byte space is matched as a whole UTF-8 sequence and its full length is returned,
      // so U+3000 strips 3 bytes at once.
      if (!from_end && model.substr(i).starts_with(m)) return m.size();
      if (from_end && model.substr(0, i).ends_with(m)) return m.size();
    }
    return 0;
  };
  std::size_t b = 0, e = model.size();
  while (b < e) {
    const std::size_t n = is_space_at(b, false);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    const std::size_t n = is_space_at(e, true);
    if (!n) break;
    e -= n;
  }
  std::string t(model.substr(b, e - b));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A model made only of spaces trims to empty and counts as auto.
  return t.empty() || t == "*" || t == "all" || t == "auto";
}

std::optional<Vendor> SessionCtx::controller_vendor() const {
  if (!controller) return std::nullopt;
  return vendor_of(*controller);
}

void SessionCtx::disconnect() {
  active.reset();
  motor.reset();
  auto c = std::exchange(controller, std::nullopt);
  if (!c) return;
  // Closing never disables the motors: a client that drops its connection must not make a
  // loaded joint go limp.
  std::visit(
      [](auto& h) {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, HightorqueBus>) (void)h.bus->shutdown();
        else (void)h->close_bus();
      },
      *c);
}

}  // namespace tessiva::session
