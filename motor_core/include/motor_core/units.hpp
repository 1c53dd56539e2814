// Unit factors, in single precision: every conversion between the drivers' units (turns, degrees)
// and radians is made in float, by the drivers, so both front ends send the same codes for the
// same request. The one deliberate exception is MyActuator's degrees per radian, where the C
// library has always used 57.295776 (myactuator_protocol.hpp, DegreeFactor).
#pragma once

namespace motor_core {

inline constexpr float kTwoPi = 6.2831855f;        // radians per turn
inline constexpr float kDegPerRad = 57.29578f;     // 180/pi
inline constexpr float kRadPerDeg = 0.017453292f;  // pi/180

}  // namespace motor_core
