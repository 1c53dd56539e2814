// What the session holds of this vendor. The server opens no controller for it: a bare classic
// SocketCAN bus, no pacing, no polling thread, read only by the status wait of
// vendors/hightorque/frames.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/session/handles.hpp"
#include "motor_core/bus.hpp"

namespace tessiva::vendors::hightorque {

// The session's "controller": the bus alone. The controller-wide commands have nothing to
// enable, disable or poll; closing and shutting down shut the bus down.
struct BareBus {
  motor_core::CanBusPtr bus;

  motor_core::Status enable_all() const { return {}; }
  motor_core::Status disable_all() const { return {}; }
  motor_core::Status poll_feedback_once() const { return {}; }
  motor_core::Status close_bus() const { return bus->shutdown(); }
  motor_core::Status shutdown() const { return bus->shutdown(); }
};

// The session's bound motor: its ID on that bus.
struct MotorId {
  std::uint16_t motor_id;
};

}  // namespace tessiva::vendors::hightorque

namespace tessiva::session {

template <>
struct HandleVendor<vendors::hightorque::BareBus>
    : std::integral_constant<protocol::Vendor, protocol::Vendor::Hightorque> {};
template <>
struct HandleVendor<vendors::hightorque::MotorId>
    : std::integral_constant<protocol::Vendor, protocol::Vendor::Hightorque> {};

}  // namespace tessiva::session
