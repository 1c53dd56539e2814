/*
 * Reads the "mode" field into a numeric control mode for Damiao and RobStride, and builds the
 * candidate model names and feedback IDs with which a Damiao probe searches a bus. Both mode
 * readers share one template driven by a name table and a range of accepted numbers.
 */
#include "tessiva/commands/parse.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tessiva/text_case.hpp"
#include "tessiva/commands/common.hpp"

namespace tessiva::commands {
namespace {

// The order in which an unknown Damiao motor is tried: the most common models first.
constexpr std::array<std::string_view, 15> kDamiaoScanModels{
    "4340P", "4340", "4310", "4310P", "3507", "6006", "8006", "8009",
    "10010L", "10010", "H3510", "G6215", "H6220", "JH11", "6248P",
};

// One accepted spelling of a mode and the number it maps to.
struct ModeName {
  std::string_view name;
  std::uint8_t mode;
};

// Several spellings map to one mode, so "pos_vel", "pos-vel" and "posvel" all give 2.
constexpr std::array<ModeName, 8> kDamiaoModes{{
    {"mit", 1}, {"posvel", 2}, {"pos_vel", 2}, {"pos-vel", 2},
    {"vel", 3}, {"forcepos", 4}, {"force_pos", 4}, {"force-pos", 4},
}};

constexpr std::array<ModeName, 5> kRobstrideModes{{
    {"mit", 0}, {"pos", 1}, {"position", 1}, {"vel", 2}, {"velocity", 2},
}};

// The error prefixes and the inclusive numeric range that one vendor's mode reader uses.
struct ModeTexts {
  std::string_view bad_string;  // followed by the text as sent
  std::string_view bad_value;   // followed by the number
  std::uint8_t min;
  std::uint8_t max;
};

// A string is lower-cased and must equal a table name exactly, with no trimming, so "MIT" gives
// Damiao mode 1 but " mit" fails. An unsigned number must lie in [min, max]. A negative,
// fractional or absent value, or one of any other type, falls through to "missing mode".
template <std::size_t N>
std::expected<std::uint8_t, std::string> parse_mode(const Json& msg, const std::array<ModeName, N>& names,
                                                    const ModeTexts& texts) {
  const Json* v = member(msg, "mode");
  if (v != nullptr && v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    const std::string lower = to_lower_unicode(text);
    for (const auto& n : names)
      if (lower == n.name) return n.mode;
    // The refusal echoes the text as sent, not its lower-cased form.
    return std::unexpected(std::string(texts.bad_string) + text);
  }
  if (v != nullptr && v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n >= texts.min && n <= texts.max) return static_cast<std::uint8_t>(n);
    return std::unexpected(std::string(texts.bad_value) + std::to_string(n));
  }
  return std::unexpected(std::string("missing mode (string or numeric)"));
}

}  // namespace

// Only the trimmed text is compared: "auto" and "all" in any case, or "*", or an empty or blank
// name, give the whole catalogue. Any other name is returned trimmed, with its case unchanged.
std::vector<std::string> build_scan_model_hints(std::string_view model) {
  const std::string_view trimmed = trim_unicode(model);
  const std::string lower = to_lower_unicode(trimmed);
  if (trimmed.empty() || lower == "auto" || lower == "all" || trimmed == "*")
    return {kDamiaoScanModels.begin(), kDamiaoScanModels.end()};
  return {std::string(trimmed)};
}

std::vector<std::uint16_t> build_scan_feedback_hints(std::uint16_t feedback_id, std::uint16_t motor_id) {
  std::vector<std::uint16_t> out;
  auto add = [&out](std::uint16_t id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  // Widening to unsigned before adding lets 0xFFF5 + 0x10 cap at 0xFFFF instead of wrapping to
  // 0x0005. With motor 0x01 and feedback 0x11, the list is [0x11, 0x17], because the repeated 0x11
  // is dropped.
  add(static_cast<std::uint16_t>(std::min<unsigned>(motor_id + 0x10u, 0xFFFFu)));
  add(feedback_id);
  add(0x11);
  add(0x17);
  return out;
}

std::expected<std::uint8_t, std::string> parse_damiao_mode(const Json& msg) {
  return parse_mode(msg, kDamiaoModes, {"unsupported mode string: ", "unsupported mode value: ", 1, 4});
}

std::expected<std::uint8_t, std::string> parse_robstride_mode(const Json& msg) {
  return parse_mode(msg, kRobstrideModes,
                    {"unsupported robstride mode string: ", "unsupported robstride mode value: ", 0, 2});
}

}  // namespace tessiva::commands
