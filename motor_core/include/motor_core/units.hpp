// Unit factors, in single precision: every conversion between the drivers' units (turns, degrees)
// and radians is made in float, so both front ends send the same codes for the same request.
#pragma once

namespace motor_core {

inline constexpr float kTwoPi = 6.2831855f;        // radians per turn
inline constexpr float kDegPerRad = 57.29578f;     // 180/pi
inline constexpr float kRadPerDeg = 0.017453292f;  // pi/180

}  // namespace motor_core
