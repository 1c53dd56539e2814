// The Damiao probe's candidate models and master IDs.
#include "tessiva/vendors/damiao/scan_hints.hpp"

#include <algorithm>
#include <array>

#include "tessiva/protocol/text.hpp"
#include "motor_vendors/damiao/damiao_protocol.hpp"

namespace tessiva::vendors::damiao {
namespace {

// The order in which an unknown Damiao motor is tried: the most common models first.
constexpr std::array<std::string_view, 15> kDamiaoScanModels{
    "4340P", "4340", "4310", "4310P", "3507", "6006", "8006", "8009",
    "10010L", "10010", "H3510", "G6215", "H6220", "JH11", "6248P",
};

}  // namespace

std::vector<std::string> build_scan_model_hints(std::string_view model) {
  const std::string_view trimmed = protocol::trim_unicode(model);
  const std::string lower = protocol::to_lower_unicode(trimmed);
  if (trimmed.empty() || lower == "auto" || lower == "all" || trimmed == "*")
    return {kDamiaoScanModels.begin(), kDamiaoScanModels.end()};
  return {std::string(trimmed)};
}

std::vector<std::uint16_t> build_scan_feedback_hints(std::uint16_t feedback_id, std::uint16_t motor_id) {
  std::vector<std::uint16_t> out;
  auto add = [&out](std::uint16_t id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  add(motor_vendor_damiao::scan_hint_feedback_id(motor_id));
  add(feedback_id);
  add(0x11);
  add(0x17);
  return out;
}

}  // namespace tessiva::vendors::damiao
