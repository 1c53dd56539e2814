#include "mod.hpp"

namespace tessiva::session {

// The session stays in standby until the bus openers exist: no controller, no motor, no
// active command.
std::optional<Vendor> SessionCtx::controller_vendor() const { return std::nullopt; }
bool SessionCtx::has_motor() const { return false; }
bool SessionCtx::has_active() const { return false; }
void SessionCtx::clear_active() {}
void SessionCtx::disconnect() {}

}  // namespace tessiva::session
