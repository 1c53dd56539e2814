// The token check of the upgrade request.
#include <gtest/gtest.h>

#include "tessiva/net/handshake_auth.hpp"

namespace tessiva::net {
namespace {

using OptSv = std::optional<std::string_view>;

// A printable x-token header decides alone. Otherwise Authorization must be exactly "Bearer ", one
// space and the token, with the scheme case-sensitive and no trailing space. The token compare is
// case-sensitive. With neither header, even an empty token is refused.
TEST(UpgradeAuth, Table) {
  struct Case {
    OptSv x_token;
    OptSv authorization;
    std::string_view token;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "s3cret", false},
      {"s3cret", std::nullopt, "s3cret", true},
      {std::nullopt, "Bearer s3cret", "s3cret", true},
      {std::nullopt, "bearer s3cret", "s3cret", false},
      {std::nullopt, "Bearer  s3cret", "s3cret", false},
      {std::nullopt, "Bearer s3cret ", "s3cret", false},
      {std::nullopt, "Bearer", "s3cret", false},
      {std::nullopt, "Bearer ", "", true},
      {std::nullopt, "", "", false},
      {"s3cre", std::nullopt, "s3cret", false},
      {"s3cret!", std::nullopt, "s3cret", false},
      {"S3CRET", std::nullopt, "s3cret", false},
      // The token header decides alone when it is readable...
      {"wrong", "Bearer s3cret", "s3cret", false},
      // ...and is skipped when it holds bytes outside tab and 0x20-0x7E.
      {"s3cr\xC3\xA9t", "Bearer s3cret", "s3cret", true},
      {"\x01", "Bearer s3cret", "s3cret", true},
      {"\x7F", std::nullopt, "\x7F", false},
      {"a\tb", std::nullopt, "a\tb", true},
      {std::nullopt, "Bearer s3cr\xC3\xA9t", "s3cr\xC3\xA9t", false},
      // An empty token matches an empty header only.
      {"", std::nullopt, "", true},
      {std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.x_token.value_or("<none>")) + " | " + std::string(c.authorization.value_or("<none>")));
    EXPECT_EQ(upgrade_authorized(c.x_token, c.authorization, c.token), c.accepted);
  }
}

// Strings match only with equal length and equal bytes; a length difference alone gives false,
// whichever side is longer.
TEST(UpgradeAuth, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_FALSE(constant_time_equal("a", ""));
  EXPECT_FALSE(constant_time_equal("abcabc", "abc"));  // a repeat of the token is not the token
}

// Names match without regard to case and the first of repeated headers wins. Spaces after the
// colon are dropped but trailing ones kept ("tok en "). An empty value is "" rather than absent.
// The request line is never a header, and lines after the blank line are not read.
TEST(UpgradeAuth, RawHeaderValues) {
  const std::string_view head =
      "GET / HTTP/1.1\r\n"
      "Host: x\r\n"
      "X-Quillomarin-Token:   tok en \r\n"
      "x-quillomarin-token: second\r\n"
      "Authorization:Bearer abc\r\n"
      "Empty:\r\n"
      "\r\n";
  EXPECT_EQ(raw_header_value(head, "x-quillomarin-token"), "tok en ");
  EXPECT_EQ(raw_header_value(head, "AUTHORIZATION"), "Bearer abc");
  EXPECT_EQ(raw_header_value(head, "empty"), "");
  EXPECT_EQ(raw_header_value(head, "missing"), std::nullopt);
  EXPECT_EQ(raw_header_value(head, "GET / HTTP/1.1"), std::nullopt);  // the request line is no header
  EXPECT_EQ(raw_header_value("GET / HTTP/1.1\r\n\r\nx-quillomarin-token: late\r\n", "x-quillomarin-token"),
            std::nullopt);
}

}  // namespace
}  // namespace tessiva::net
