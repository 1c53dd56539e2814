// The server's own HighTorque path: a bare classic SocketCAN bus (no pacing, no polling thread)
// and two raw-frame helpers. Frames go to extended 0x8000 | motor_id; the status reply starts
// 27 01 and carries three signed 16-bit little-endian codes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tessiva/model.hpp"
#include "motor_core/bus.hpp"

namespace tessiva::vendors {

struct HightorqueRawStatus {
  std::uint16_t motor_id = 0;
  std::int16_t pos_raw = 0;
  std::int16_t vel_raw = 0;
  std::int16_t tqe_raw = 0;
};

// The session's opener: classic SocketCAN only; errors carry "open bus failed: ".
std::expected<motor_core::CanBusPtr, std::string> open_hightorque_bus(const Target& target);

// One extended frame 0x8000|motor_id with the payload (at most 8 bytes, zero-padded), no reply.
std::expected<void, std::string> send_hightorque_ext(motor_core::CanBus& bus, std::uint16_t motor_id,
                                                     std::span<const std::uint8_t> payload);

// The first status reply from `motor_id` before the deadline; empty on time-out. Other frames
// read meanwhile are dropped (nothing else reads a HighTorque bus).
std::expected<std::optional<HightorqueRawStatus>, std::string> wait_hightorque_status_for_motor(
    motor_core::CanBus& bus, std::uint16_t motor_id, std::chrono::nanoseconds timeout);

// Source motor of a received frame as this wait reads it: 11 bits on the direct path.
std::uint16_t hightorque_source_id(const motor_core::CanFrame& frame);

// Payloads of the server's MIT and velocity frames, with the driver's command codes.
std::array<std::uint8_t, 8> hightorque_mit_payload(float pos, float vel, float tau);
std::array<std::uint8_t, 8> hightorque_vel_payload(float vel);

}  // namespace tessiva::vendors
