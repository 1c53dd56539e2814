// Who may start the server without an access token: only one bound to a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessiva {

// "127.0.0.1:", "[::1]:" and "localhost:" prefixes, byte for byte.
bool bind_is_loopback(std::string_view bind);

// A server reachable from other hosts must not start without a token. An empty token would let
// any client in (an empty header matches it), so it counts as missing here.
// Returns the start-up error text, or nothing when the server may start.
std::optional<std::string> check_token_rule(std::string_view bind, const std::optional<std::string>& token);

}  // namespace tessiva
