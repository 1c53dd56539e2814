// Start-up rules: loopback test, token rule, disconnect classes, idle time, error quoting, banner.
#include <gtest/gtest.h>

#include "tessiva/console.hpp"
#include "tessiva/env.hpp"
#include "tessiva/token_rule.hpp"

namespace tessiva {
namespace {

TEST(Startup, LoopbackAndTokenRule) {
  struct Case {
    std::string_view bind;
    std::optional<std::string> token;
    bool starts;
  };
  const Case cases[] = {
      {"127.0.0.1:9002", std::nullopt, true},
      {"[::1]:9002", std::nullopt, true},
      {"localhost:9002", std::nullopt, true},
      {"LOCALHOST:9002", std::nullopt, false},
      {"127.0.0.2:9002", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"0.0.0.0:9002", std::nullopt, false},
      {"0.0.0.0:9002", std::string("tok"), true},
      // An empty token would let every client in: it counts as missing off loopback.
      {"0.0.0.0:9002", std::string(""), false},
      {"127.0.0.1:9002", std::string(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind));
    const auto refused = check_token_rule(c.bind, c.token);
    EXPECT_EQ(!refused.has_value(), c.starts);
    if (refused) {
      // Every refusal carries the same text naming the token variable, whatever the bind.
      EXPECT_EQ(*refused, "QUILLOMARIN_WS_TOKEN is required when binding tessiva to non-loopback addresses");
    }
  }
}

// Going by these cases, case is ignored ("BROKEN PIPE", "Connection Reset"), anything after the
// "ws recv error:" prefix counts as benign, and empty text does not.
TEST(Startup, BenignDisconnects) {
  struct Case {
    std::string_view text;
    bool benign;
  };
  const Case cases[] = {
      {"ws recv error: Connection reset by peer", true},
      {"ws recv error: anything at all", true},
      {"Broken pipe (os error 32)", true},
      {"IO error: BROKEN PIPE", true},
      {"Connection Reset", true},
      {"Connection closed normally", true},
      {"Handshake not finished: End of file", true},
      {"Trying to work with closed connection", false},
      {"HTTP error: 401 Unauthorized", false},
      {"bad method", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_benign_ws_disconnect(c.text), c.benign) << c.text;
}

// A null pointer stands for an unset variable. Only plain decimal digits with an optional leading
// plus, valued 1 to 86400000, are taken; zero, signs, units, spaces, exponents and oversized
// numbers all give the 20000 ms default rather than a clamp.
TEST(Startup, IdleTimeout) {
  struct Case {
    const char* value;
    std::int64_t ms;
  };
  const Case cases[] = {
      {nullptr, 20000},
      {"", 20000},
      {"1000", 1000},
      {"+250", 250},
      {"1", 1},
      {"0", 20000},
      {"000", 20000},
      {"86400000", 86400000},
      {"86400001", 20000},  // out of range: the default, not the longest
      {"99999999999999999999999999", 20000},  // beyond any number: not one
      {"-5", 20000},
      {"1000ms", 20000},
      {" 1000", 20000},
      {"1e3", 20000},
      {"+", 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(idle_timeout_of(c.value).count(), c.ms);
  }
}

TEST(Startup, QuotedError) {
  EXPECT_EQ(quoted_error("arg parse error: unknown arg: --foo"), R"("arg parse error: unknown arg: --foo")");
  EXPECT_EQ(quoted_error(R"(a "b" c\d)"), R"("a \"b\" c\\d")");
  EXPECT_EQ(quoted_error("x\ny\tz\x1b"), R"("x\ny\tz\u{1b}")");
  EXPECT_EQ(quoted_error("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(Startup, Banner) {
  tessiva::ServerConfig cfg;
  EXPECT_EQ(banner_line(cfg),
            "tessiva listening on ws://127.0.0.1:9002 (router_mode=standby, dynamic_target=true, dt_ms=20)");
  cfg.bind = "localhost:1";
  cfg.dt_ms = 7;
  EXPECT_EQ(banner_line(cfg), "tessiva listening on ws://localhost:1 (router_mode=standby, dynamic_target=true, dt_ms=7)");
}

}  // namespace
}  // namespace tessiva
