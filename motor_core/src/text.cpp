#include "motor_core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

std::string_view trim_unicode(std::string_view text) {
  if (text.size() > INT32_MAX) return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace motor_core
