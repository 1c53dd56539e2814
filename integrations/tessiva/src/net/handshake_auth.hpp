// The authorisation check of the WebSocket upgrade: the client half of the access-token rule.
// Pure functions of the request head and the token.
#pragma once

#include <optional>
#include <string_view>

namespace tessiva::router {

inline constexpr std::string_view kUnauthorizedBody = "unauthorized websocket client";
inline constexpr std::string_view kUnauthorizedError = "HTTP error: 401 Unauthorized";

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

}  // namespace tessiva::router
