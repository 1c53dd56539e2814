// The token rule.
#include "tessiva/token_rule.hpp"

namespace tessiva {

// Only these three text prefixes count as loopback. Any other bind needs a token.
bool bind_is_loopback(std::string_view bind) {
  return bind.starts_with("127.0.0.1:") || bind.starts_with("[::1]:") || bind.starts_with("localhost:");
}

// nullopt lets the bind go ahead. Otherwise the string is the error to report.
std::optional<std::string> check_token_rule(std::string_view bind, const std::optional<std::string>& token) {
  if (bind_is_loopback(bind)) return std::nullopt;
  if (token && !token->empty()) return std::nullopt;
  return std::string("QUILLOMARIN_WS_TOKEN is required when binding tessiva to non-loopback addresses");
}

}  // namespace tessiva
