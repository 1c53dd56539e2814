// The per-connection session: the target it works on, and (once the bus openers are in) the
// controller it has opened, the motor bound to it and the active command the tick re-sends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "../json_text.hpp"
#include "../model.hpp"

namespace tessiva::session {

class SessionCtx {
 public:
  explicit SessionCtx(Target target) : target(std::move(target)) {}

  Target target;

  // Vendor of the open controller; none in standby.
  std::optional<Vendor> controller_vendor() const;
  bool has_motor() const;
  bool has_active() const;
  void clear_active();

  // Closes the bus without disabling the motors; never fails.
  void disconnect();

  // Tick work (session::runtime). Each runs on the connection's own thread.
  std::expected<void, std::string> apply_active();
  std::expected<Json, std::string> build_state_snapshot();
  std::expected<Json, std::string> build_param_snapshot(std::span<const std::uint16_t> ids, std::uint64_t timeout_ms);
};

}  // namespace tessiva::session
