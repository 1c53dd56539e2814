// The server's own HighTorque path: a bare classic SocketCAN bus (no pacing, no polling thread;
// nothing but the thread that sent a request reads it) and the wait for a status reply.
//
// Every frame the server sends and every reading of a reply comes from the driver's pure codecs
// (motor_vendors/hightorque/hightorque_protocol.hpp), including the server's own forms that
// differ from the library's on purpose: the velocity frame ending 00 00 (encode_vel_zero_end),
// the 11-bit source id (wide_source_id) and torque as code / 100 (torque_from_code_by_division).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tessiva/protocol/target.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_core/bus.hpp"

namespace tessiva::vendors::hightorque {

// A status reply as the server reports it: the raw codes (position 0.0001 turn, velocity
// 0.00025 turn/s, torque 0.01).
struct RawStatus {
  std::uint16_t motor_id = 0;
  std::int16_t pos_raw = 0;
  std::int16_t vel_raw = 0;
  std::int16_t tqe_raw = 0;
};

// The one opener of the bare bus, for the session and the bus tools: classic SocketCAN only.
std::expected<motor_core::CanBusPtr, std::string> open_bus(const Target& target, Transport transport, OpenFor who);

// The first status reply from `motor_id` within `timeout`; empty on time-out. The source is read
// with the driver's wide_source_id, so a standard 0x181 is motor 0x181 here, not motor 1.
// Other frames read meanwhile are dropped.
std::expected<std::optional<RawStatus>, std::string> wait_status(motor_core::CanBus& bus, std::uint16_t motor_id,
                                                                 std::chrono::nanoseconds timeout);

}  // namespace tessiva::vendors::hightorque
