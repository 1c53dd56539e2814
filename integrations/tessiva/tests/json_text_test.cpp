// The JSON writer: key order, compactness, number and string forms; the reader's limits.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tessiva/protocol/json_text.hpp"

namespace tessiva {
namespace {

// Each value must produce exactly its text and parse back to the same double. The cases show
// integral values keeping ".0", and plain form from 0.00001 up to 1234567890123456.0. Exponent
// form starts at 1e16 and at 1e-6.
TEST(JsonText, NumbersAreShortestRoundTrip) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},  // a float is widened, not re-rounded
      {static_cast<double>(3.3f), "3.299999952316284"},
      {static_cast<double>(12.5f), "12.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e38"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    protocol::append_json_number(out, c.value);
    EXPECT_EQ(out, c.text);
    // NaN and infinities are written as null, so they skip the read-back check. Since -0.0 == 0.0,
    // the sign of zero is checked only by its text.
    if (std::isfinite(c.value)) {
      double back = 0;
      std::from_chars(out.data(), out.data() + out.size(), back);
      EXPECT_EQ(back, c.value) << out;
    }
  }
  // A float NaN is also written as null, here as a member inside an object.
  EXPECT_EQ(protocol::to_json_text(Json{{"f", std::numeric_limits<float>::quiet_NaN()}}), R"({"f":null})");
}

// Keys come out sorted by byte value, not by insertion order. For example, "Alpha" (0x41) sorts
// before "_" (0x5F), which sorts before the lower-case keys, and "é" (lead byte 0xC3) sorts after
// all ASCII.
TEST(JsonText, CompactWithKeysInByteOrder) {
  Json v = Json::object();
  v["op"] = "ping";
  v["ok"] = true;
  v["data"] = Json{{"zeta", 1}, {"Alpha", -2}, {"_", nullptr}, {"\xC3\xA9", false}, {"a", Json::array({1u, "x"})}};
  v["error"] = Json::object();
  EXPECT_EQ(protocol::to_json_text(v),
            R"({"data":{"Alpha":-2,"_":null,"a":[1,"x"],"zeta":1,"é":false},"error":{},"ok":true,"op":"ping"})");
  EXPECT_EQ(protocol::to_json_text(Json::array()), "[]");
  // The integer extremes are written exactly, with no pass through double.
  EXPECT_EQ(protocol::to_json_text(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(protocol::to_json_text(Json(-9223372036854775807ll - 1)), "-9223372036854775808");
}

TEST(JsonText, StringEscapes) {
  EXPECT_EQ(protocol::to_json_text(Json("a\"b\\c/d")), R"("a\"b\\c/d")");
  EXPECT_EQ(protocol::to_json_text(Json("\b\f\n\r\t")), R"("\b\f\n\r\t")");
  EXPECT_EQ(protocol::to_json_text(Json(std::string("\x01\x1f\x7f", 3))), "\"\\u0001\\u001f\x7f\"");
  EXPECT_EQ(protocol::to_json_text(Json(std::string("\0", 1))), R"("\u0000")");
  EXPECT_EQ(protocol::to_json_text(Json("caf\xC3\xA9 \xE2\x9C\x93")), "\"caf\xC3\xA9 \xE2\x9C\x93\"");
  // Bytes that are not UTF-8 cannot travel in a text frame; they become U+FFFD.
  EXPECT_EQ(protocol::to_json_text(Json("a\xFF" "b\xC3\xA9")), "\"a\xEF\xBF\xBD" "b\xC3\xA9\"");
}

TEST(JsonText, ReadsBackWhatItWrites) {
  const char* text = R"({"a":[1,-2,3.5,"x",null,true,{"b":{}}],"req_id":"r\u00e9"})";
  const auto v = protocol::parse_json(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(protocol::to_json_text(*v), "{\"a\":[1,-2,3.5,\"x\",null,true,{\"b\":{}}],\"req_id\":\"r\xC3\xA9\"}");
}

// An error must carry a message, and that message must not be the JSON library's own exception
// text. Empty input and trailing text after a complete value are rejected as well.
TEST(JsonText, ReaderErrorsAndDepthLimit) {
  const auto bad = protocol::parse_json("hello");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos);
  EXPECT_FALSE(protocol::parse_json("").has_value());
  EXPECT_FALSE(protocol::parse_json("{\"a\":1} x").has_value());

  // Exactly kMaxJsonDepth levels of nesting are accepted and one more is refused. The expected
  // message assumes that limit is 128.
  const std::string ok_depth = std::string(protocol::kMaxJsonDepth, '[') + std::string(protocol::kMaxJsonDepth, ']');
  EXPECT_TRUE(protocol::parse_json(ok_depth).has_value());
  const std::string too_deep = std::string(protocol::kMaxJsonDepth + 1, '[') + std::string(protocol::kMaxJsonDepth + 1, ']');
  EXPECT_EQ(protocol::parse_json(too_deep).error(), "nesting deeper than 128 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(protocol::parse_json("\"" + std::string(1000, '[') + "\\\"\"").has_value());
  // Deep enough to exhaust a thread's stack if it were parsed or written recursively.
  EXPECT_FALSE(protocol::parse_json(std::string(1'000'000, '[')).has_value());
}

}  // namespace
}  // namespace tessiva
