#include "mod.hpp"

namespace tessiva::session {

std::expected<void, std::string> SessionCtx::apply_active() { return std::unexpected(std::string("motor not connected")); }

std::expected<Json, std::string> SessionCtx::build_state_snapshot() {
  return std::unexpected(std::string("motor not connected"));
}

std::expected<Json, std::string> SessionCtx::build_param_snapshot(std::span<const std::uint16_t>, std::uint64_t) {
  return std::unexpected(std::string("motor not connected"));
}

}  // namespace tessiva::session
