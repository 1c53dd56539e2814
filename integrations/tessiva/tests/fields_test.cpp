// Message-field readers, model names and Unicode case rules.
#include <gtest/gtest.h>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/damiao/scan_hints.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/protocol/text.hpp"
#include "tessiva/session/session.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva {
namespace {

using protocol::as_u16;
using protocol::parse_hex_or_dec;
using protocol::parse_u32_hex_or_dec;

// Each failing row's full error reads "invalid integer <text>: <reason>" (built the same way
// below), so with "" the expected text is "invalid integer : cannot parse integer from empty
// string".
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kDigit = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";

// `value` is a long long so that every u32 result up to 4294967295 fits beside the negative
// marker; the loops tell success from failure only by `value >= 0`.
struct IntCase {
  std::string_view text;
  long long value;  // -1: fails with `reason`
  std::string_view reason;
};

// The rows pin the grammar: only a lower-case "0x" selects hex, one '+' may follow the sign
// position (even after the prefix, "0x+1f" is 31), leading zeros stay decimal ("007" is 7), a
// prefix with no digits counts as empty, and a minus sign is always a bad digit, even in "-0".
TEST(HexOrDec, U16Table) {
  const IntCase cases[] = {
      {"0", 0, ""},         {"17", 17, ""},          {"+12", 12, ""},       {"65535", 65535, ""},
      {"0x1F", 31, ""},     {"0x1f", 31, ""},        {"0xfFfF", 65535, ""}, {"0x+1f", 31, ""},
      {"007", 7, ""},       {"0x0", 0, ""},          {"", -1, kEmpty},      {"0x", -1, kEmpty},
      {"+", -1, kDigit},    {"-", -1, kDigit},       {"-1", -1, kDigit},    {"-0", -1, kDigit},
      {"0X1F", -1, kDigit},  // upper-case X is no prefix
      {" 1", -1, kDigit},   {"1 ", -1, kDigit},      {"1_0", -1, kDigit},   {"0x+", -1, kDigit},
      {"0x-1", -1, kDigit}, {"++1", -1, kDigit},     {"1.0", -1, kDigit},   {"x1", -1, kDigit},
      {"65536", -1, kLarge}, {"0x10000", -1, kLarge},
      {"70000x", -1, kLarge},  // read left to right: the overflow comes before the bad digit
      {"6553x", -1, kDigit},
  };
  // SCOPED_TRACE tags any failure with the input text, so a broken row is named among the many in
  // one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = parse_hex_or_dec(c.text);
    if (c.value >= 0) {
      // The assertion prints the parser's error and stops the test before `*r` is read on a failed
      // result.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "invalid integer " + std::string(c.text) + ": " + std::string(c.reason));
    }
  }
}

// The same grammar with a 32-bit range: 4294967295 (0xFFFFFFFF) fits and one more overflows, in
// decimal and hex alike.
TEST(HexOrDec, U32Table) {
  const IntCase cases[] = {
      {"4294967295", 4294967295LL, ""}, {"0xFFFFFFFF", 4294967295LL, ""}, {"65536", 65536, ""},
      {"4294967296", -1, kLarge},       {"0x100000000", -1, kLarge},      {"0x", -1, kEmpty},
      {"0X10", -1, kDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = parse_u32_hex_or_dec(c.text);
    if (c.value >= 0) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "invalid integer " + std::string(c.text) + ": " + std::string(c.reason));
    }
  }
}

// as_u16 returns the given default on anything it cannot read. A JSON unsigned number is narrowed
// rather than refused: 65537 gives 1 (65537 - 65536) and 2^64-1 gives 0xFFFF. A string goes
// through the strict parser, so "65537" falls back. Negative numbers, floats such as 2.0 or 1e2,
// booleans, null, arrays, objects, a missing key or a message that is not an object all give the
// default.
TEST(AsU16, LenientTable) {
  struct Case {
    std::string_view msg;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {R"({"id": 5})", 5},           {R"({"id": 65537})", 1},      {R"({"id": 18446744073709551615})", 0xFFFF},
      {R"({"id": "0x20"})", 32},     {R"({"id": "17"})", 17},      {R"({"id": "65537"})", 99},
      {R"({"id": "0X20"})", 99},     {R"({"id": " 1"})", 99},      {R"({"id": -1})", 99},
      {R"({"id": -0})", 99},         {R"({"id": 2.0})", 99},       {R"({"id": 1e2})", 99},
      {R"({"id": true})", 99},       {R"({"id": null})", 99},      {R"({"id": [1]})", 99},
      {R"({"id": {"a": 1}})", 99},   {R"({"other": 5})", 99},      {R"([5])", 99},
      {R"("id")", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msg));
    // The default 99 equals no expected read value in the table, so a fallback can never pass as a
    // successful read.
    EXPECT_EQ(as_u16(Json::parse(c.msg), "id", 99), c.expected);
  }
}

// Names match without regard to case but must be exact otherwise: no trimming, and no spelling
// variants ("dm_serial" for "dm-serial"). A failure echoes the input after the fixed prefix.
TEST(Names, VendorAndTransportParsing) {
  struct Case {
    std::string_view text;
    std::string_view canonical;  // empty: fails
  };
  const Case vendors[] = {{"damiao", "damiao"},       {"RobStride", "robstride"}, {"MYACTUATOR", "myactuator"},
                          {"HexFellow", "hexfellow"}, {"hightorque", "hightorque"},
                          {"Foo", ""},                {" damiao", ""},            {"damiao ", ""},
                          {"", ""}};
  for (const auto& c : vendors) {
    SCOPED_TRACE(std::string(c.text));
    const auto v = vendor_from_str(c.text);
    // An empty canonical name marks a row that must fail, so the empty input itself is listed as
    // failing.
    if (c.canonical.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), "unsupported vendor: " + std::string(c.text));
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(vendor_name(*v), c.canonical);
    }
  }
  // Each accepted transport must map back to its lower-case canonical name through transport_name.
  const Case transports[] = {{"auto", "auto"},           {"SocketCAN", "socketcan"}, {"socketcanfd", "socketcanfd"},
                             {"DM-Serial", "dm-serial"}, {"dm_serial", ""},          {"can", ""}};
  for (const auto& c : transports) {
    SCOPED_TRACE(std::string(c.text));
    const auto t = transport_from_str(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), "unsupported transport: " + std::string(c.text));
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(transport_name(*t), c.canonical);
    }
  }
}

// The enumerators keep their numbers, each beside its name: the tables made from the list of
// vendors (names, adapters) are indexed by the enumerator.
TEST(Names, EnumerationOrderIsFixed) {
  EXPECT_EQ(static_cast<int>(Vendor::Damiao), 0);
  EXPECT_EQ(static_cast<int>(Vendor::Hexfellow), 1);
  EXPECT_EQ(static_cast<int>(Vendor::Hightorque), 2);
  EXPECT_EQ(static_cast<int>(Vendor::MyActuator), 3);
  EXPECT_EQ(static_cast<int>(Vendor::Robstride), 4);
  // Every entry of kAllVendors holds the value of its own index, so the list runs in enumerator
  // order with no gap or repeat.
  for (std::size_t i = 0; i < std::size(kAllVendors); ++i) EXPECT_EQ(static_cast<std::size_t>(kAllVendors[i]), i);
  EXPECT_EQ(vendor_name(Vendor::Damiao), "damiao");
  EXPECT_EQ(vendor_name(Vendor::Hexfellow), "hexfellow");
  EXPECT_EQ(vendor_name(Vendor::Hightorque), "hightorque");
  EXPECT_EQ(vendor_name(Vendor::MyActuator), "myactuator");
  EXPECT_EQ(vendor_name(Vendor::Robstride), "robstride");
  // Only the dm-serial transport's number is pinned here.
  EXPECT_EQ(static_cast<int>(Transport::DmSerial), 3);
}

// A string member is parsed like vendor_from_str and transport_from_str. A missing or null member
// gives the caller's default, and an unknown string gives that function's error.
TEST(Names, VendorAndTransportMembersOfAMessage) {
  using protocol::parse_transport_in_msg;
  using protocol::parse_vendor_in_msg;
  EXPECT_EQ(parse_vendor_in_msg(Json::parse(R"({"vendor":"RobStride"})"), Vendor::Damiao), Vendor::Robstride);
  // A number, even 4 (the Robstride enumerator), is not read as a vendor; the default is returned.
  EXPECT_EQ(parse_vendor_in_msg(Json::parse(R"({"vendor":4})"), Vendor::Hexfellow), Vendor::Hexfellow);
  EXPECT_EQ(parse_vendor_in_msg(Json::parse(R"({})"), Vendor::MyActuator), Vendor::MyActuator);
  EXPECT_EQ(parse_vendor_in_msg(Json::parse(R"({"vendor":"x"})"), Vendor::Damiao).error(), "unsupported vendor: x");
  EXPECT_EQ(parse_transport_in_msg(Json::parse(R"({"transport":"DM-SERIAL"})"), Transport::Auto), Transport::DmSerial);
  EXPECT_EQ(parse_transport_in_msg(Json::parse(R"({"transport":null})"), Transport::SocketCan), Transport::SocketCan);
  EXPECT_EQ(parse_transport_in_msg(Json::parse(R"({"transport":"can"})"), Transport::Auto).error(),
            "unsupported transport: can");
}

// to_lower_unicode applies full mappings, so the output may be longer than the input, and a
// sigma's form depends on its place in the word.
TEST(TextCase, FullUnicodeLowerCasing) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"PING", "ping"},
      {"\xC4\xB0", "i\xCC\x87"},                        // İ -> i + combining dot above (grows by a byte)
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας: final sigma by context
      {"\xE1\xBA\x9E", "\xC3\x9F"},                     // ẞ -> ß
      {"\xC3\x84RGER", "\xC3\xA4rger"},                 // ÄRGER
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::to_lower_unicode(c.in), c.out) << c.in;
  // A long text whose lower case is longer than its upper case.
  std::string many;
  // 1000 two-byte characters, each lowering to three bytes, must give 3000 bytes; output size is
  // not bounded by input size.
  for (int i = 0; i < 1000; ++i) many += "\xC4\xB0";
  EXPECT_EQ(protocol::to_lower_unicode(many).size(), 3000u);
  // to_lower_ascii changes only A-Z, leaving the multi-byte sequence untouched while 'X' becomes
  // 'x'.
  EXPECT_EQ(protocol::to_lower_ascii("\xC4\xB0X"), "\xC4\xB0x");
}

TEST(TextCase, UnicodeTrimAndUtf8Check) {
  // White space is stripped from both ends only, Unicode and ASCII kinds alike; inner spaces stay.
  EXPECT_EQ(protocol::trim_unicode("\xE3\x80\x80 auto\t\n\xC2\xA0"), "auto");  // ideographic space, NBSP
  EXPECT_EQ(protocol::trim_unicode("   "), "");
  EXPECT_EQ(protocol::trim_unicode("a b"), "a b");
  // A sequence cut short and an encoded surrogate are both rejected.
  EXPECT_TRUE(protocol::is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(protocol::is_valid_utf8("caf\xC3"));
  EXPECT_FALSE(protocol::is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(TextCase, AutoLikeModelNames) {
  // Trimmed of Unicode white space (a pasted name may carry a no-break or ideographic space) and
  // compared without regard to ASCII case; a model name that merely contains "auto" is a model.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},       {"*", true},       {" AUTO ", true},      {"\xE3\x80\x80" "All\xC2\xA0", true},
      {"\t\n", true},   {"4310", false},   {"auto4310", false},   {"a uto", false},
      {"\xC3\x84UTO", false},
  };
  // After trimming, the auto words the rows accept are the empty string, "*", "auto" and "all". A
  // non-ASCII capital stops the match because only ASCII case is folded.
  for (const auto& [model, is_auto] : cases) EXPECT_EQ(session::SessionCtx::model_is_auto(model), is_auto) << model;
}

// An auto-like model expands to these 15 names in this fixed order. Any other model is trimmed and
// returned alone with its case kept. "**" is not auto.
TEST(ScanHints, ModelHints) {
  const std::vector<std::string> all{"4340P", "4340", "4310", "4310P", "3507",  "6006",  "8006", "8009",
                                     "10010L", "10010", "H3510", "G6215", "H6220", "JH11", "6248P"};
  for (std::string_view auto_like : {" Auto ", "*", "ALL", "", "  ", "auto", "\xE3\x80\x80" "all"})
    EXPECT_EQ(vendors::damiao::build_scan_model_hints(auto_like), all) << auto_like;
  EXPECT_EQ(vendors::damiao::build_scan_model_hints("4310p "), std::vector<std::string>{"4310p"});
  EXPECT_EQ(vendors::damiao::build_scan_model_hints(" * "), all);  // trimmed first
  EXPECT_EQ(vendors::damiao::build_scan_model_hints("**"), std::vector<std::string>{"**"});
}

// The rows expect the motor id plus 0x10, capped at 0xFFFF, then the given feedback id, then 0x11
// and 0x17, dropping repeats. For (0x22, 2): 0x12, 0x22, 0x11, 0x17. For (0x17, 7): 0x17 and then
// 0x11, since 0x17 already appears.
TEST(ScanHints, FeedbackHints) {
  using V = std::vector<std::uint16_t>;
  EXPECT_EQ(vendors::damiao::build_scan_feedback_hints(0x11, 1), (V{0x11, 0x17}));
  EXPECT_EQ(vendors::damiao::build_scan_feedback_hints(0, 0xFFFF), (V{0xFFFF, 0, 0x11, 0x17}));
  EXPECT_EQ(vendors::damiao::build_scan_feedback_hints(0x22, 2), (V{0x12, 0x22, 0x11, 0x17}));
  EXPECT_EQ(vendors::damiao::build_scan_feedback_hints(0x17, 7), (V{0x17, 0x11}));
  EXPECT_EQ(vendors::damiao::build_scan_feedback_hints(0xFFFF, 0xFFF0), (V{0xFFFF, 0x11, 0x17}));
}

// Damiao maps mit, pos_vel/posvel/pos-vel, vel and force-pos to 1 to 4, and accepts numbers 1 to
// 4. Robstride maps mit, pos/position and vel/velocity to 0 to 2, and accepts numbers 0 to 2. Both
// fold case but do not trim, and each echoes the bad input.
TEST(Modes, DamiaoAndRobstrideTables) {
  struct Case {
    std::string_view msg;
    int damiao;  // -1: error text below
    std::string_view damiao_error;
    int robstride;
    std::string_view robstride_error;
  };
  // Both vendors give this text when `mode` is neither a string nor a non-negative integer:
  // floats, negatives, booleans or a missing key.
  constexpr std::string_view kMissing = "missing mode (string or numeric)";
  const Case cases[] = {
      {R"({"mode":"mit"})", 1, "", 0, ""},
      {R"({"mode":"MIT"})", 1, "", 0, ""},
      {R"({"mode":"Force-Pos"})", 4, "", -1, "unsupported robstride mode string: Force-Pos"},
      {R"({"mode":"pos_vel"})", 2, "", -1, "unsupported robstride mode string: pos_vel"},
      {R"({"mode":"posvel"})", 2, "", -1, "unsupported robstride mode string: posvel"},
      {R"({"mode":"pos-vel"})", 2, "", -1, "unsupported robstride mode string: pos-vel"},
      {R"({"mode":"vel"})", 3, "", 2, ""},
      {R"({"mode":"Velocity"})", -1, "unsupported mode string: Velocity", 2, ""},
      {R"({"mode":"POSITION"})", -1, "unsupported mode string: POSITION", 1, ""},
      {R"({"mode":"pos"})", -1, "unsupported mode string: pos", 1, ""},
      {R"({"mode":" mit"})", -1, "unsupported mode string:  mit", -1, "unsupported robstride mode string:  mit"},
      {R"({"mode":0})", -1, "unsupported mode value: 0", 0, ""},
      {R"({"mode":2})", 2, "", 2, ""},
      {R"({"mode":4})", 4, "", -1, "unsupported robstride mode value: 4"},
      {R"({"mode":5})", -1, "unsupported mode value: 5", -1, "unsupported robstride mode value: 5"},
      {R"({"mode":2.0})", -1, kMissing, -1, kMissing},
      {R"({"mode":-1})", -1, kMissing, -1, kMissing},
      {R"({"mode":true})", -1, kMissing, -1, kMissing},
      {R"({})", -1, kMissing, -1, kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msg));
    const Json msg = Json::parse(c.msg);
    const auto d = vendors::damiao::parse_mode(msg);
    // The comparison holds only when the result carries that value; an error result never equals a
    // number.
    if (c.damiao >= 0) EXPECT_EQ(d, static_cast<std::uint8_t>(c.damiao));
    else EXPECT_EQ(d.error(), c.damiao_error);
    const auto r = vendors::robstride::parse_mode(msg);
    if (c.robstride >= 0) EXPECT_EQ(r, static_cast<std::uint8_t>(c.robstride));
    else EXPECT_EQ(r.error(), c.robstride_error);
  }
}

}  // namespace
}  // namespace tessiva
