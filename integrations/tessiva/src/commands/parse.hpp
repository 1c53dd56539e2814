// Readers for the mode field and the candidate lists with which a Damiao probe searches a bus.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessiva/json_text.hpp"

namespace tessiva::commands {

// The Damiao model names a probe tries, in order: the whole catalogue for an auto-like model,
// else the trimmed name alone.
std::vector<std::string> build_scan_model_hints(std::string_view model);

// Master IDs to listen on when probing `motor_id`: motor_id + 0x10, feedback_id, 0x11, 0x17,
// without repeats.
std::vector<std::uint16_t> build_scan_feedback_hints(std::uint16_t feedback_id, std::uint16_t motor_id);

// Damiao control mode from "mode": 1 MIT, 2 position-velocity, 3 velocity, 4 force-position.
std::expected<std::uint8_t, std::string> parse_damiao_mode(const Json& msg);

// RobStride run mode from "mode": 0 MIT, 1 position, 2 velocity.
std::expected<std::uint8_t, std::string> parse_robstride_mode(const Json& msg);

}  // namespace tessiva::commands
