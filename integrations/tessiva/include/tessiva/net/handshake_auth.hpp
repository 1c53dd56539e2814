// The authorisation checks of the WebSocket upgrade: the browser origin rule and the client half
// of the access-token rule. Pure functions of the request head, the token and the origin list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessiva::net {

inline constexpr std::string_view kUnauthorizedBody = "unauthorized websocket client";
inline constexpr std::string_view kUnauthorizedError = "HTTP error: 401 Unauthorized";
inline constexpr std::string_view kForbiddenOriginBody =
    "origin not allowed; set QUILLOMARIN_WS_ALLOWED_ORIGINS to allow it";
inline constexpr std::string_view kForbiddenOriginError = "HTTP error: 403 Forbidden";

// The first value of header `name` (matched in any case) in a raw HTTP request head, with the
// blanks after the colon removed and everything else, trailing blanks included, kept as sent.
std::optional<std::string_view> raw_header_value(std::string_view head, std::string_view name);

// `x-quillomarin-token` decides alone when it is present and readable (tab or 0x20-0x7E only);
// otherwise `authorization` must read "Bearer " plus the token. Candidates are compared with the
// token in time independent of where they differ.
bool upgrade_authorized(std::optional<std::string_view> x_token, std::optional<std::string_view> authorization,
                        std::string_view token);

// Same length and same bytes, without an early exit on the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Browser origins
//
// Browsers let any page open a WebSocket to any address and send no token, so a page on any site
// could reach a server on 127.0.0.1 and drive the motors. They do send the page's origin, which a
// page cannot forge: requests without one (scripts, C and Python clients) are not concerned;
// pages served from this machine (a loopback host, any scheme and port) are let in; any other
// origin, "null" included (file:// pages, sandboxed frames), only when listed.

// A serialised origin, "scheme://host" with an optional ":port" and nothing else. The parts point
// into the text; the host keeps its brackets when it is an IPv6 address.
struct OriginParts {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::uint16_t> port;
};
std::optional<OriginParts> parse_origin(std::string_view origin);

// "localhost", any 127.x.y.z in dotted decimal, or the IPv6 loopback address in brackets, in any
// case. "localhost.example" or "127.0.0.1.example" are names like any other.
bool host_is_loopback(std::string_view host);

// The origin parses and names a loopback host.
bool origin_is_loopback(std::string_view origin);

// `allow_list` is QUILLOMARIN_WS_ALLOWED_ORIGINS: origins separated by commas, blanks around each
// ignored, compared whole and ASCII case-insensitively (browsers send origins in lower case); an
// entry "*" allows every origin.
bool origin_in_allow_list(std::string_view origin, std::string_view allow_list);

// No origin, a loopback origin, or a listed one. Blanks around the header value are not part of it.
bool origin_allowed(std::optional<std::string_view> origin, const std::optional<std::string>& allow_list);

// The decision on a valid upgrade request. The origin comes first: a foreign page is told that its
// origin is the obstacle (a browser cannot send the token anyway) and learns nothing about the
// token. An allowed origin does not stand in for the token.
enum class UpgradeVerdict { Accept, ForbiddenOrigin, Unauthorized };
UpgradeVerdict check_upgrade(std::string_view head, const std::optional<std::string>& token,
                             const std::optional<std::string>& allowed_origins);

}  // namespace tessiva::net
