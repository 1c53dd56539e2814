// Small text helpers shared by the drivers' messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace motor_core {

// Durations in messages: "1s"/"1.5s" from one second up, else "ms", else "µs", else "ns"
// ("0ns" for zero); fractional digits without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// Upper-case hexadecimal without prefix or leading zeros (0x800 -> "800").
std::string hex_upper(uint64_t v);
// Upper-case hexadecimal padded with zeros to `width` digits.
std::string hex_upper(uint64_t v, int width);

}  // namespace motor_core
