// The motion commands a client asks for, as typed values: what a motion op's check reads from its
// request, what a vendor's adapter sends, and what the session's tick re-sends.
#pragma once

#include <optional>
#include <variant>

namespace tessiva::protocol {

// Values as the client sent them.
struct MitCommand {
  float pos, vel, kp, kd, tau;
};
struct PosVelCommand {
  float pos, vlim;
  // The position-loop gains as asked, for the motors that take one: "kp", and "loc_kp" when given.
  float kp = 30.0f;
  std::optional<float> loc_kp = std::nullopt;
};
struct VelCommand {
  float vel;
};
struct ForcePosCommand {
  float pos, vlim, ratio;
};
using ActiveCommand = std::variant<MitCommand, PosVelCommand, VelCommand, ForcePosCommand>;

}  // namespace tessiva::protocol
