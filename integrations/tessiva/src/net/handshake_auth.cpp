// Header lookup in a raw request head and the token comparison of the upgrade.
#include "tessiva/net/handshake_auth.hpp"

#include <cstdint>

namespace tessiva::router {
namespace {

bool readable_header(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> raw_header_value(std::string_view head, std::string_view name) {
  // Skip the request line; header lines follow, each ended by CRLF, up to the empty line.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end == std::string_view::npos ? head.npos : end - pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequal_ascii(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Every byte of the candidate is looked at whatever the outcome; only the token's length can
  // show through the timing, never its content.
  std::uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(a[i]);
    const auto y = b.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(b[i % b.size()]);
    diff = static_cast<std::uint8_t>(diff | (x ^ y));
  }
  return diff == 0;
}

bool upgrade_authorized(std::optional<std::string_view> x_token, std::optional<std::string_view> authorization,
                        std::string_view token) {
  std::optional<std::string_view> candidate;
  if (x_token && readable_header(*x_token)) {
    candidate = *x_token;
  } else if (authorization && !authorization->empty() && readable_header(*authorization) &&
             authorization->starts_with("Bearer ")) {
    candidate = authorization->substr(7);
  }
  return candidate && constant_time_equal(*candidate, token);
}

}  // namespace tessiva::router
