// The parts of the motion family that other code and the tests reach directly.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tessiva/session/mod.hpp"

namespace tessiva::router::handlers {

// Puts a RobStride motor into run mode `mode` (0 MIT, 1 position, 2 velocity) with a fixed 1 s
// budget, then re-enables every motor of the session's RobStride controller: a mode change
// leaves the motor stopped, and a command to a stopped motor is silently ignored by it.
std::expected<void, std::string> ensure_robstride_mode(session::SessionCtx& session,
                                                       motor_vendor_robstride::RobstrideMotor& motor,
                                                       std::int8_t mode, std::string_view op);

}  // namespace tessiva::router::handlers
