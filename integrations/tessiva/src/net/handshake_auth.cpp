// Header lookup in a raw request head, the origin rule and the token comparison of the upgrade.
#include "tessiva/net/handshake_auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "motor_core/text.hpp"

namespace tessiva::net {
namespace {

using motor_core::iequals_ascii;

// Only tab and printable ASCII from 0x20 to 0x7E pass: a value holding a control byte or a
// non-ASCII byte is never used as a token candidate.
bool readable_header(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Trims only spaces and tabs, not CR or LF.
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Four dot-separated decimal parts of one to three digits, each at most 255.
std::optional<std::uint8_t> ipv4_first_octet(std::string_view host) {
  std::optional<std::uint8_t> first;
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    if (parts == 0) first = static_cast<std::uint8_t>(value);
    // Counted before the end test, so a fifth part fails even when it is the last.
    if (++parts > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 ? first : std::nullopt;
}

}  // namespace

// The first header whose name matches case-insensitively, with leading blanks removed and trailing
// ones kept; later duplicates are ignored. A blank before the colon makes the name not match.
std::optional<std::string_view> raw_header_value(std::string_view head, std::string_view name) {
  // Skip the request line; header lines follow, each ended by CRLF, up to the empty line.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end == std::string_view::npos ? head.npos : end - pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals_ascii(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

// b is indexed modulo its length, so the loop always runs a.size() times without reading past b;
// for "abc" against "ab" diff starts at 1 and the result is false.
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

std::optional<OriginParts> parse_origin(std::string_view origin) {
  OriginParts out;
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  out.scheme = origin.substr(0, sep);
  if (!is_alpha(out.scheme.front())) return std::nullopt;
  for (char c : out.scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  std::string_view rest = origin.substr(sep + 3);
  std::size_t host_end;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // The brackets must enclose at least one character; after ']' only a port may follow.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : rest.substr(1, close - 1))
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    host_end = close + 1;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) host_end = rest.size();
    if (host_end == 0) return std::nullopt;
    // Letters, digits, '-', '.' and '_': no user part, path, query, blank or percent escape.
    for (char c : rest.substr(0, host_end))
      if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  out.host = rest.substr(0, host_end);
  rest.remove_prefix(host_end);
  if (rest.empty()) return out;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  unsigned port = 0;
  for (char c : rest.substr(1)) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

bool host_is_loopback(std::string_view host) {
  if (iequals_ascii(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // Any spelling of ::1 ("[0:0:0:0:0:0:0:1]"), but not an IPv4 address mapped into IPv6.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1 && std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
  }
  return ipv4_first_octet(host) == std::uint8_t{127};
}

bool origin_is_loopback(std::string_view origin) {
  const auto parts = parse_origin(origin);
  return parts && host_is_loopback(parts->host);
}

// Comma-separated entries, blanks trimmed, each compared case-insensitively with the whole origin;
// "*" admits any origin and empty entries are skipped.
bool origin_in_allow_list(std::string_view origin, std::string_view allow_list) {
  while (true) {
    const std::size_t comma = allow_list.find(',');
    const std::string_view entry = trim_blanks(allow_list.substr(0, comma));
    if (entry == "*") return true;
    if (!entry.empty() && iequals_ascii(entry, origin)) return true;
    if (comma == std::string_view::npos) return false;
    allow_list.remove_prefix(comma + 1);
  }
}

// A request with no Origin header passes, and a loopback origin passes even without an allow list;
// any other origin needs a list entry.
bool origin_allowed(std::optional<std::string_view> origin, const std::optional<std::string>& allow_list) {
  if (!origin) return true;
  const std::string_view value = trim_blanks(*origin);
  if (origin_is_loopback(value)) return true;
  return allow_list && origin_in_allow_list(value, *allow_list);
}

UpgradeVerdict check_upgrade(std::string_view head, const std::optional<std::string>& token,
                             const std::optional<std::string>& allowed_origins) {
  // The origin is checked first, so a forbidden origin gets its 403 whatever the token; the token
  // is checked only when one is set.
  if (!origin_allowed(raw_header_value(head, "origin"), allowed_origins)) return UpgradeVerdict::ForbiddenOrigin;
  if (token && !upgrade_authorized(raw_header_value(head, "x-quillomarin-token"),
                                   raw_header_value(head, "authorization"), *token))
    return UpgradeVerdict::Unauthorized;
  return UpgradeVerdict::Accept;
}

bool upgrade_authorized(std::optional<std::string_view> x_token, std::optional<std::string_view> authorization,
                        std::string_view token) {
  std::optional<std::string_view> candidate;
  // A readable x-quillomarin-token header is the only candidate, right or wrong; Authorization is
  // consulted only when that header is missing or unreadable.
  if (x_token && readable_header(*x_token)) {
    candidate = *x_token;
  } else if (authorization && !authorization->empty() && readable_header(*authorization) &&
             authorization->starts_with("Bearer ")) {
    // Only "Bearer" with that exact case and one space; the rest, trailing blanks included, is
    // compared as it stands.
    candidate = authorization->substr(7);
  }
  return candidate && constant_time_equal(*candidate, token);
}

}  // namespace tessiva::net
