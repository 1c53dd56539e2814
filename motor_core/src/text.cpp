/*
 * Turns numbers, durations, error codes and UTF-8 text into message strings, and checks or
 * normalises UTF-8 input. Duration notation picks the largest unit the value reaches and lets a
 * shared helper write the fraction without trailing zeros. Trimming and lower-casing go through
 * ICU. Lower-casing uses a case map held once per thread, and falls back to ASCII rules when that
 * map is missing, the input is too long for ICU's 32-bit lengths, or ICU fails.
 */
#include "motor_core/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace motor_core {

std::string os_error_text(int errnum) {
  // The GNU strerror_r: thread-safe, and it returns the text (possibly not in `buf`).
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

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
    // Fills the digits from the right so leading zeros survive: 1'000'001 ns in milliseconds
    // leaves remainder 1, giving "000001" and so "1.000001ms"; 1'250'000 ns gives "250000",
    // trimmed to "1.25ms".
    for (int i = digits - 1; i >= 0; --i, frac /= 10) f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + suffix;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: ICU case maps are not meant to be shared between threads.
UCaseMap* root_case_map() {
  // Built on a thread's first call and closed when that thread ends; a failed open stays null for
  // the rest of the thread's life, which to_lower_unicode treats as ASCII-only.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  return map.get();
}
}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying so v*10 + d never wraps: 18446744073709551615 parses, but
    // 18446744073709551616 fails on its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations clamp to zero and print as "0ns".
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

// Returns a view into `text`, valid only while the caller's buffer lives; whitespace means the
// Unicode White_Space property, so no-break spaces are trimmed too.
std::string_view trim_unicode(std::string_view text) {
  if (text.size() > INT32_MAX) return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    // A malformed sequence yields a negative code point and ends the scan, so invalid bytes at the
    // edges are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  // Stopping at `begin` keeps the two scans from crossing, so all-whitespace input gives an empty
  // view.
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
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::string to_lower_unicode(std::string_view text) {
  UCaseMap* map = root_case_map();
  // The size limit keeps ICU's buffer lengths, which may exceed the input length, within int32_t.
  if (map == nullptr || text.size() > INT32_MAX / 4) return to_lower_ascii(text);
  // Lower-casing can grow a string (U+0130 takes 2 bytes and becomes 3); one retry with the
  // size ICU asks for covers every case.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Sized to ICU's required length plus room for a terminator; the second attempt is the last.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Reached after an ICU error or a second overflow.
  return to_lower_ascii(text);
}

bool is_valid_utf8(std::string_view text) {
  // By hand rather than with ICU's macros: those count in 32 bits, and a C caller's string may
  // be longer than that.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong three-byte forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong four-byte forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (n - i < len) return false;
    // Only the second byte's range narrows: "E0 80 80", an overlong NUL, fails here since 0x80 is
    // below 0xA0.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace motor_core
