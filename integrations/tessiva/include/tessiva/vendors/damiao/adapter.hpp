// The server's Damiao adapter: the one opener of Damiao controllers (SocketCAN, SocketCAN FD or
// the serial bridge), for the session and for the bus tools alike.
#pragma once

#include "tessiva/session/session.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"

namespace tessiva::vendors::damiao {

extern const VendorAdapter kAdapter;

// The Damiao registers a parameter stream reads, in the order the snapshot lists them.
std::span<const std::uint16_t> realtime_ids();
std::span<const std::uint16_t> full_ids();

// "mode" of ensure_mode: 1 MIT, 2 position-velocity, 3 velocity, 4 force-position.
std::expected<std::uint8_t, std::string> parse_mode(const Json& request);

// A controller on `transport` (auto: classic SocketCAN) with no motor added; the caller closes it.
Opened<motor_vendor_damiao::DamiaoController> open_controller(const Target& target, Transport transport,
                                                              OpenFor who);

// Puts a feedback state's fields into a state object: can_id, arbitration_id, status_code,
// status_name, pos, vel, torq, t_mos, t_rotor.
void put_feedback(Json& state, const motor_vendor_damiao::DamiaoFeedbackState& feedback);

}  // namespace tessiva::vendors::damiao
