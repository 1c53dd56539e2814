#include "hightorque_controller.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace motor_vendor_hightorque {

using motor_core::fail;
using motor_core::MotorError;

namespace {

// Unicode White_Space code points: model texts come from C callers and UI fields, where a
// no-break or ideographic space is as easy to type as a blank.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence that starts at s[i]; empty when it is not a well-formed one.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t c;
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, c = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, c = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, c = b0 & 0x07;
  else return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return std::pair{c, n};
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto cp = decode_at(s, 0);
    if (!cp || !is_unicode_space(cp->first)) break;
    s.remove_prefix(cp->second);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto cp = decode_at(s, start);
    if (!cp || start + cp->second != s.size() || !is_unicode_space(cp->first)) break;
    s.remove_suffix(cp->second);
  }
  return s;
}

}  // namespace

bool is_accepted_model_hint(std::string_view model) {
  std::string hint(trim_unicode_space(model));
  for (char& ch : hint)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  constexpr std::array<std::string_view, 5> kAccepted = {"", "ht", "auto", "default", "hightorque"};
  for (auto a : kAccepted)
    if (hint == a) return true;
  return false;
}

Result<std::shared_ptr<HightorqueController>> HightorqueController::new_socketcan(const std::string& channel) {
  auto bus = motor_core::open_can_bus(channel);
  if (!bus) return fail(bus.error());
  return std::make_shared<HightorqueController>(std::move(*bus));
}

HightorqueController::HightorqueController(CanBusPtr bus) : core_(std::move(bus)) {}

Result<std::shared_ptr<HightorqueMotor>> HightorqueController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                         const std::string& model) {
  if (!is_accepted_model_hint(model))
    return fail(MotorError::invalid_argument("unsupported HighTorque model hint: " + model));
  auto motor = HightorqueMotor::create(motor_id, feedback_id, model, core_.bus());
  // Registered with the core first, so a duplicate id is refused before the map changes and
  // replies reach the motor from the moment it is returned.
  if (auto r = core_.add_device(motor); !r) return fail(r.error());
  auto g = motors_.lock();
  if (!g) return fail(g.error());
  (**g)[motor_id] = motor;
  return motor;
}

Result<std::size_t> HightorqueController::motor_count() {
  auto g = motors_.lock();
  if (!g) return fail(g.error());
  return (*g)->size();
}

}  // namespace motor_vendor_hightorque
