// The server's own HighTorque path: a bare classic SocketCAN bus (no pacing, no polling thread;
// nothing but the thread that sent a request reads it), the frames the server sends, and the
// wait for a status reply.
//
// Every frame but one comes from the driver's pure encoders (encode_status_request, encode_stop,
// encode_mit in motor_vendors/hightorque/hightorque_protocol.hpp). The server's velocity frame
// differs from the driver's on purpose and is built here.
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

// The velocity frame of the server: 07 07 00 80 | velocity | 00 00 on 0x8000 | motor_id.
// The driver's frame ends 00 80 (the "unset" marker) where the server's has always ended 00 00;
// the server keeps its own bytes on purpose, since changing them would change what a running
// motor is told.
motor_core::CanFrame velocity_frame(std::uint16_t motor_id, float velocity);

// The first status reply from `motor_id` within `timeout`; empty on time-out.
// Other frames read meanwhile are dropped.
std::expected<std::optional<RawStatus>, std::string> wait_status(motor_core::CanBus& bus, std::uint16_t motor_id,
                                                                 std::chrono::nanoseconds timeout);

// Source motor of a received frame as the server's wait reads it: 11 bits of an extended
// identifier or of a standard one whose low byte is set, else the high byte (7 bits). Wider than
// the driver's source_id on purpose: a standard 0x181 is motor 0x181 here, not motor 1.
std::uint16_t source_id(const motor_core::CanFrame& frame);

}  // namespace tessiva::vendors::hightorque
