// The strict readers of values that reach a motor, the signed value text of RobStride writes, the
// cap on single-op waits and the reading and linear de-duplication of ID lists: pure functions, tables of
// cases with their exact texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/protocol/id_list.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/scan/scan.hpp"
#include "tessiva/vendors/robstride/tools.hpp"

namespace tessiva {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kF32Range = "-3.4028235e38..=3.4028235e38";

// The outcome of a strict read as one text: "=value", "absent", or the refusal.
template <class T>
std::string outcome(const protocol::Strict<T>& r) {
  if (!r) return r.error();
  if (!*r) return "absent";
  if constexpr (std::is_same_v<T, float>) {
    std::string text = "=";
    protocol::append_json_number(text, static_cast<double>(**r));
    return text;
  } else {
    return "=" + std::to_string(**r);
  }
}

struct Case {
  std::string_view member;  // the JSON text of "x"'s value; empty: no member
  std::string expected;
};

Json message(std::string_view member) {
  return member.empty() ? Json::object() : Json::parse("{\"x\":" + std::string(member) + "}");
}

TEST(StrictF32, AnyFiniteSinglePrecisionNumber) {
  const Case cases[] = {
      {"", "absent"},
      {"null", "absent"},  // null counts as absent: the default applies
      {"1.5", "=1.5"},
      {"-2", "=-2.0"},
      {"7", "=7.0"},
      {"18446744073709551615", "=1.8446744073709552e19"},
      {"0.1", "=0.10000000149011612"},                       // narrowed to single precision
      {"3.4028235e38", "=3.4028234663852886e38"},            // the largest float
      {"3.40282356e38", "=3.4028234663852886e38"},           // rounds down to it
      // Half a step above the largest float rounds to infinity.
      {"3.4028235677973366e38", "invalid x: 3.4028235677973366e38 is out of range " + std::string(kF32Range)},
      {"-3.4028235e38", "=-3.4028234663852886e38"},
      {"1e-50", "=0.0"},                                     // underflow is zero, not a refusal
      {"1e300", "invalid x: 1e300 is out of range " + std::string(kF32Range)},
      {"-1e39", "invalid x: -1e39 is out of range " + std::string(kF32Range)},
      {"3.4028236e38", "invalid x: 3.4028236e38 is out of range " + std::string(kF32Range)},
      {"\"1.0\"", "invalid x: expected a number"},
      {"true", "invalid x: expected a number"},
      {"[1]", "invalid x: expected a number"},
      {"{\"v\":1}", "invalid x: expected a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(protocol::strict_f32(message(c.member), "x")), c.expected) << c.member;
  EXPECT_EQ(*protocol::strict_f32_or(message(""), "x", 30.0f), 30.0f);
  EXPECT_EQ(*protocol::strict_f32_or(message("null"), "x", 30.0f), 30.0f);
  const auto kp = protocol::strict_f32_or(Json{{"kp", "5"}}, "kp", 30.0f);
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error(), "invalid kp: expected a number");
  // A message that is not an object has no members.
  EXPECT_EQ(outcome(protocol::strict_f32(Json::parse("[1]"), "x")), "absent");
}

TEST(StrictUint, IntegerLiteralsInRange) {
  const Case cases[] = {
      {"", "absent"},
      {"null", "absent"},
      {"0", "=0"},
      {"-0", "=0"},
      {"4294967295", "=4294967295"},
      {"4294967296", "invalid x: 4294967296 is out of range 0..=4294967295"},
      {"18446744073709551615", "invalid x: 18446744073709551615 is out of range 0..=4294967295"},
      {"-1", "invalid x: -1 is out of range 0..=4294967295"},
      {"-9223372036854775808", "invalid x: -9223372036854775808 is out of range 0..=4294967295"},
      // Only integers: a fraction or an exponent is no integer, whatever the value.
      {"2.0", "invalid x: expected an integer"},
      {"1e3", "invalid x: expected an integer"},
      {"0.5", "invalid x: expected an integer"},
      {"100000000000000000000", "invalid x: expected an integer"},  // beyond 64 bits: read as a float
      {"\"7\"", "invalid x: expected an integer"},
      {"false", "invalid x: expected an integer"},
      {"[]", "invalid x: expected an integer"},
      {"{}", "invalid x: expected an integer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(protocol::strict_uint(message(c.member), "x", 4294967295u)), c.expected) << c.member;
  EXPECT_EQ(*protocol::strict_uint_or(message(""), "timeout_ms", 4294967295u, 1000), 1000u);
}

TEST(StrictId, IntegersOrHexOrDecimalTexts) {
  const Case cases[] = {
      {"", "absent"},
      {"null", "absent"},
      {"5", "=5"},
      {"65535", "=65535"},
      {"\"0x20\"", "=32"},
      {"\"17\"", "=17"},
      {"\"+7\"", "=7"},
      {"70000", "invalid x: 70000 is out of range 0..=65535"},
      {"65536", "invalid x: 65536 is out of range 0..=65535"},
      {"-1", "invalid x: -1 is out of range 0..=65535"},
      {"1.0", "invalid x: expected an integer"},
      {"2.5", "invalid x: expected an integer"},
      {"true", "invalid x: expected an integer"},
      {"[1]", "invalid x: expected an integer"},
      {"{\"id\":1}", "invalid x: expected an integer"},
      {"\"0x\"", "invalid x: invalid integer 0x: cannot parse integer from empty string"},
      {"\"seven\"", "invalid x: invalid integer seven: invalid digit found in string"},
      {"\"0X20\"", "invalid x: invalid integer 0X20: invalid digit found in string"},
      {"\" 1\"", "invalid x: invalid integer  1: invalid digit found in string"},
      {"\"65537\"", "invalid x: invalid integer 65537: number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(protocol::strict_id(message(c.member), "x")), c.expected) << c.member;

  // A narrower field (a register) checks its own range after the text is read.
  const Case rid[] = {
      {"255", "=255"},
      {"\"0xFF\"", "=255"},
      {"277", "invalid x: 277 is out of range 0..=255"},
      {"\"0x115\"", "invalid x: 277 is out of range 0..=255"},
      {"\"abc\"", "invalid x: invalid integer abc: invalid digit found in string"},
  };
  for (const auto& c : rid) EXPECT_EQ(outcome(protocol::strict_id(message(c.member), "x", 0xFF)), c.expected) << c.member;

  EXPECT_EQ(*protocol::strict_id_or(message(""), "motor_id", 9), 9);
  for (const auto& [id, text] : {std::pair<Json, std::string>{70000, "invalid motor_id: 70000 is out of range 0..=65535"},
                                 {"0x", "invalid motor_id: invalid integer 0x: cannot parse integer from empty string"}}) {
    const auto r = protocol::strict_id_or(Json{{"motor_id", id}}, "motor_id", 9);
    ASSERT_FALSE(r) << id.dump();
    EXPECT_EQ(r.error(), text);
  }
}

TEST(SignedText, OneOptionalMinusThenTheUnsignedRule) {
  struct SignedCase {
    std::string_view text;
    long long value;
    std::string_view reason;  // empty: parses to `value`
  };
  const SignedCase cases[] = {
      {"5", 5, ""},
      {"-1", -1, ""},
      {"-128", -128, ""},
      {"-0", 0, ""},
      {"-0x10", -16, ""},
      {"+7", 7, ""},
      {"0x+1f", 31, ""},
      {"-4294967295", -4294967295LL, ""},
      {"-", 0, "invalid digit found in string"},
      {"-+5", 0, "invalid digit found in string"},
      {"--5", 0, "invalid digit found in string"},
      {"-0x", 0, "cannot parse integer from empty string"},
      {"- 1", 0, "invalid digit found in string"},
      {"-4294967296", 0, "number too large to fit in target type"},
      {"", 0, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    const auto r = protocol::parse_signed_hex_or_dec(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "invalid integer " + std::string(c.text) + ": " + std::string(c.reason));
    }
  }
}

TEST(OpWaits, AreCutToAMinute) {
  EXPECT_EQ(protocol::kMaxOpWaitMs, 60'000u);
  struct WaitCase {
    Json msg;
    std::chrono::milliseconds wait;
  };
  const WaitCase cases[] = {
      {Json::object(), 500ms},
      {{{"timeout_ms", 30}}, 30ms},
      {{{"timeout_ms", 60'000}}, 60s},
      {{{"timeout_ms", 60'001}}, 60s},
      {{{"timeout_ms", 86'400'000}}, 60s},  // a day
      {{{"timeout_ms", UINT64_MAX}}, 60s},
      {{{"timeout_ms", "9999999"}}, 500ms},  // the wait stays lenient
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::timeout_ms_or(c.msg, 500), c.wait) << c.msg.dump();
  EXPECT_EQ(protocol::op_wait(UINT64_MAX), 60s);
  // Scans and ID tools keep their own, far larger cap.
  EXPECT_EQ(protocol::scan_wait_ms(Json{{"timeout_ms", 86'400'000}}, "timeout_ms", 100), 86'400'000u);
}

TEST(UniqueIdList, KeepsFirstOccurrencesInOrder) {
  protocol::UniqueIds ids;
  for (std::uint16_t id : {7, 3, 7, 65535, 0, 3, 0, 9}) ids.add(id);
  EXPECT_EQ(std::move(ids).take(), (std::vector<std::uint16_t>{7, 3, 65535, 0, 9}));
}

TEST(UniqueIdList, ALongParamStreamListIsReadInLinearTime) {
  // Every 16-bit ID, many times over, in a text list and in an array: the result is each ID once
  // in first-occurrence order. A search per ID would take tens of seconds here.
  std::string text;
  Json array = Json::array();
  for (int round = 0; round < 4; ++round)
    for (std::uint32_t id = 0; id < 65536; ++id) {
      const std::uint16_t v = static_cast<std::uint16_t>(round % 2 == 0 ? id : 65535 - id);
      text += std::to_string(v) + ",";
      array.push_back(v);
    }
  for (const Json& params : {Json(text), array}) {
    ops::ParamStream stream;
    ASSERT_TRUE(stream.apply_message(Json{{"params", params}}, 20, Vendor::Robstride));
    ASSERT_EQ(stream.ids.size(), 65536u);
    for (std::uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(stream.ids[i], i);
  }
}

// The parameter stream's list and the RobStride scan's host IDs are read by one reader and part
// only where an item is no ID: the stream refuses the list, the scan leaves the item out. Pieces
// of a text are trimmed, texts in an array are not; a number keeps its low 16 bits in the stream
// and is left out of the scan from 65536 on.
TEST(IdLists, TheStreamRefusesWhatTheScanLeavesOut) {
  struct IdListCase {
    std::string_view list;    // JSON
    std::string_view stream;  // the stream's IDs as JSON, or its refusal
    std::string_view scan;    // the host IDs the scan reports as it starts
  };
  constexpr IdListCase kCases[] = {
      {R"(" 7, 0x7 ,,9 ,0x9")", "[7,9]", "[7,9]"},
      {R"("5,x,6")", "invalid integer x: invalid digit found in string", "[5,6]"},
      {R"([" 5", 6])", "invalid integer  5: invalid digit found in string", "[6]"},
      {R"([70000, 3])", "[4464,3]", "[3]"},
      {R"([-1, 4])", "invalid param id: -1", "[4]"},
      {R"([true, "0x10", 16, 2.0])", "invalid param id: true", "[16]"},
  };
  for (const auto& c : kCases) {
    const Json list = Json::parse(c.list);
    ops::ParamStream stream;
    const auto applied = stream.apply_message(Json{{"params", list}}, 20, Vendor::Robstride);
    EXPECT_EQ(applied ? protocol::to_json_text(Json(stream.ids)) : applied.error(), c.stream) << c.list;

    class Start final : public scan::ProgressSender {
     public:
      bool send(Json value) override {
        if (feedback_ids.is_null()) feedback_ids = value["data"]["feedback_ids"];
        return true;
      }
      Json feedback_ids;
    } start;
    Json request{{"feedback_ids", list}, {"start_id", 1}, {"end_id", 1}, {"channel", "nocan7"}};
    Target target;
    target.vendor = Vendor::Robstride;
    (void)vendors::robstride::cmd_scan_robstride_with_progress(scan::ScanArgs(request), target, &start);
    EXPECT_EQ(protocol::to_json_text(start.feedback_ids), c.scan) << c.list;
  }
}

}  // namespace
}  // namespace tessiva
