// The candidate lists with which a Damiao probe searches a bus: model names to try and master
// IDs to listen on. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessiva::vendors::damiao {

// The Damiao model names a probe tries, in order: the whole catalogue for an auto-like model,
// else the trimmed name alone.
std::vector<std::string> build_scan_model_hints(std::string_view model);

// Master IDs to listen on when probing `motor_id`: motor_id + 0x10, feedback_id, 0x11, 0x17,
// without repeats.
std::vector<std::uint16_t> build_scan_feedback_hints(std::uint16_t feedback_id, std::uint16_t motor_id);

}  // namespace tessiva::vendors::damiao
