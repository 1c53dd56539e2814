#include "text.hpp"

#include <cstdio>

namespace motor_core {

namespace {
// value / unit with up to 9 fractional digits, trailing zeros removed.
std::string scaled(uint64_t ns, uint64_t unit, const char* suffix) {
  const uint64_t whole = ns / unit;
  uint64_t frac = ns % unit;
  std::string out = std::to_string(whole);
  if (frac) {
    int digits = 0;
    for (uint64_t u = unit; u > 1; u /= 10) ++digits;
    std::string f(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, frac /= 10) f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + suffix;
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000ULL) return scaled(ns, 1'000'000'000ULL, "s");
  if (ns >= 1'000'000ULL) return scaled(ns, 1'000'000ULL, "ms");
  if (ns >= 1'000ULL) return scaled(ns, 1'000ULL, "µs");
  return std::to_string(ns) + "ns";
}

std::string hex_upper(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string hex_upper(uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", width, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace motor_core
