// Byte layouts and conversions of the HexFellow codecs, checked against hand-written wire bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "motor_vendors/hexfellow/hexfellow_protocol.hpp"
#include "test_support/sim_bus.hpp"

namespace motor_vendor_hexfellow {
namespace {

using test_support::describe;
using test_support::hex;

struct DownloadCase {
  uint16_t index;
  uint8_t sub;
  uint32_t value;
  uint8_t size;
  std::string_view bytes;
};

// Each case encodes one download request and compares all eight bytes. Byte 0 depends on size:
// 0x2F for 1, 0x2B for 2, 0x23 for anything else. Bytes 1-2 hold the index little-endian, byte 3
// the sub-index, and bytes 4-7 the value little-endian. Example: {0x6040, 0, 6, 2} gives 2B 40 60
// 00 06 00 00 00.
TEST(HexfellowSdoCodec, DownloadRequestBytes) {
  const DownloadCase cases[] = {
      {0x6081, 0, 0x00100000, 4, "23 81 60 00 00 00 10 00"},  // profile velocity 0.5 turn/s
      {0x607A, 0, 0x00200000, 4, "23 7A 60 00 00 00 20 00"},  // target position 1 turn
      {0x6040, 0, 6, 2, "2B 40 60 00 06 00 00 00"},
      {0x6040, 0, 0x3F, 2, "2B 40 60 00 3F 00 00 00"},
      {0x6060, 0, 5, 1, "2F 60 60 00 05 00 00 00"},
      {0x2003, 1, 0xFFF80000, 4, "23 03 20 01 00 00 F8 FF"},  // -0.25 turn
      {0x2003, 6, 1000, 2, "2B 03 20 06 E8 03 00 00"},
      // Sizes other than 1 and 2 go out as a 4-byte download, the whole value in bytes 4-7.
      {0x2003, 2, 0x11223344, 3, "23 03 20 02 44 33 22 11"},
      {0x2003, 2, 0x11223344, 0, "23 03 20 02 44 33 22 11"},
      // A value wider than the size is carried whole; callers keep values within their size.
      {0x6040, 0, 0x12345678, 2, "2B 40 60 00 78 56 34 12"},
  };
  // The failure message switches to std::hex for the index and back to std::dec for the size.
  // int() makes the uint8_t fields print as numbers, not characters.
  for (const auto& c : cases)
    EXPECT_EQ(hex(encode_sdo_download(c.index, c.sub, c.value, c.size)), c.bytes)
        << std::hex << c.index << ":" << int(c.sub) << " size " << std::dec << int(c.size);
}

// Upload requests use command 0x40 with index and sub-index laid out as in downloads and four zero
// value bytes. encode_sdo_request puts them on standard identifier 0x600 + node, so node 5 gives
// 0x605.
TEST(HexfellowSdoCodec, UploadRequestAndFrames) {
  EXPECT_EQ(hex(encode_sdo_upload(0x1018, 3)), "40 18 10 03 00 00 00 00");
  EXPECT_EQ(hex(encode_sdo_upload(0x6064, 0)), "40 64 60 00 00 00 00 00");

  const CanFrame req = encode_sdo_request(5, encode_sdo_upload(0x6041, 0));
  EXPECT_EQ(describe(req), "605#40 41 60 00 00 00 00 00");
  EXPECT_FALSE(req.is_extended);
  EXPECT_FALSE(req.is_rx);
  // Node 127 is the top of the range: 0x600 + 0x7F = 0x67F.
  EXPECT_EQ(describe(encode_sdo_request(127, encode_sdo_upload(0x1000, 0))), "67F#40 00 10 00 00 00 00 00");

  // NMT start goes on identifier 0 with a DLC of 2: byte 0 is 01 and byte 1 is the node id.
  const CanFrame nmt = encode_nmt_start(5);
  EXPECT_EQ(describe(nmt), "000#01 05");
  EXPECT_EQ(hex(nmt.data), "01 05 00 00 00 00 00 00");  // bytes past the DLC stay zero
  EXPECT_FALSE(nmt.is_extended);
  // Node 0 is encoded like any other node, giving 01 00.
  EXPECT_EQ(describe(encode_nmt_start(0)), "000#01 00");
}

// A reply matches only when bytes 1-2 equal the index and byte 3 the sub-index; byte 0 is not
// compared. sdo_value always reads bytes 4-7 little-endian, so an abort reply (0x80) yields its
// abort code.
TEST(HexfellowSdoCodec, ReplyMatchingAndValue) {
  struct Case {
    std::string_view reply;
    uint16_t index;
    uint8_t sub;
    bool matches;
    uint32_t value;
  };
  const Case cases[] = {
      {"4F 61 60 00 05 00 00 00", 0x6061, 0, true, 0x00000005},
      {"4F 61 60 00 12 34 56 78", 0x6061, 0, true, 0x78563412},  // bytes 4-7 whatever the size says
      {"43 64 60 00 00 00 E0 FF", 0x6064, 0, true, 0xFFE00000},
      {"80 18 10 03 00 00 02 06", 0x1018, 3, true, 0x06020000},  // abort code
      {"43 64 60 00 00 00 E0 FF", 0x6064, 1, false, 0},           // other sub-index
      {"43 64 61 00 00 00 E0 FF", 0x6064, 0, false, 0},           // index high byte differs
      {"43 65 60 00 00 00 E0 FF", 0x6064, 0, false, 0},           // index low byte differs
  };
  for (const auto& c : cases) {
    // r starts zeroed and is then filled from the parsed hex of the reply text.
    SdoBytes r{};
    const auto bytes = test_support::unhex(c.reply);
    std::copy(bytes.begin(), bytes.end(), r.begin());
    EXPECT_EQ(sdo_reply_matches(r, c.index, c.sub), c.matches) << c.reply;
    EXPECT_EQ(sdo_command(r), bytes[0]) << c.reply;
    // Only matching replies have their value checked; the value column of the other cases is not
    // used.
    if (c.matches) {
      EXPECT_EQ(sdo_value(r), c.value) << c.reply;
    }
  }
  // Only the four expedited upload reply commands count as upload replies; requests, download
  // acks, aborts and 0x00 do not.
  for (uint8_t cmd : {0x43, 0x47, 0x4B, 0x4F}) EXPECT_TRUE(is_upload_reply(cmd)) << int(cmd);
  // heartbeat_state takes byte 0; the bytes after it are ignored.
  EXPECT_EQ(heartbeat_state(SdoBytes{0x05, 0x7F}), 0x05);  // operational
  for (uint8_t cmd : {0x40, 0x42, 0x4C, 0x60, 0x80, 0x00}) EXPECT_FALSE(is_upload_reply(cmd)) << int(cmd);
}

// A turn is 0x00200000 codes. Values are rounded half away from zero and limited to the int32
// range, and NaN gives 0. Example: 1023 turns is 0x7FE00000 and fits, while 1024 turns would be
// 2^31 and is limited to INT32_MAX.
TEST(HexfellowScaling, TurnsToCode) {
  const float lsb = 1.0f / 2097152.0f;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float turns;
    int32_t code;
  };
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, 0x00200000},
      {0.5f, 0x00100000},
      {-0.25f, static_cast<int32_t>(0xFFF80000)},
      {-0.5f, static_cast<int32_t>(0xFFF00000)},
      {0.5f * lsb, 1},    // halves round away from zero
      {-0.5f * lsb, -1},
      {1.5f * lsb, 2},
      {2.5f * lsb, 3},    // not to even
      {-2.5f * lsb, -3},
      {0.49f * lsb, 0},
      {1023.0f, 1023 * 0x00200000},
      {1024.0f, INT32_MAX},  // 2^31 does not fit: limited
      {-1024.0f, INT32_MIN},
      {1e10f, INT32_MAX},
      {-1e10f, INT32_MIN},
      {inf, INT32_MAX},
      {-inf, INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(turns_to_code(c.turns), c.code) << c.turns;
}

// raw is read as int32 and divided by 2^21 in single precision. EXPECT_EQ compares the floats
// exactly.
TEST(HexfellowScaling, CodeToTurns) {
  struct Case {
    uint32_t raw;
    float turns;
  };
  const Case cases[] = {
      {0x00200000, 1.0f},
      {0xFFF00000, -0.5f},  // read as signed
      {0x00000001, 1.0f / 2097152.0f},
      {0x80000000, -1024.0f},
      {0x7FFFFFFF, 1024.0f},  // rounds to 2^31 in single precision
      {0, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(code_to_turns(c.raw), c.turns) << std::hex << c.raw;
}

// Text counts as blank when it is empty or holds only Unicode white space code points. Any other
// code point, or an incomplete UTF-8 sequence, makes it not blank.
TEST(HexfellowText, BlankModel) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {"  ", true},
      {" \t\r\n\v\f", true},
      {"\u00A0", true},         // no-break space
      {"\u3000 \u2003", true},  // ideographic and em spaces
      {"\u0085\u2028", true},
      {"x", false},
      {" m ", false},
      {"\u200B", false},  // zero-width space is not white space
      {"\xC2", false},    // a lone lead byte is not white space
  };
  // The failure message shows the bytes in hex, since the texts are invisible or invalid UTF-8.
  for (const auto& c : cases)
    EXPECT_EQ(is_blank(c.text), c.blank) << hex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
}

// Indexes print as 0x plus four uppercase hex digits, sub-indexes and commands as two digits, and
// abort codes as eight digits. Node ids print in decimal. Example: (0x1A, 0xB) gives idx=0x001A
// sub=0x0B. scan_abort_text begins with "sdo abort", not "scan abort".
TEST(HexfellowText, ErrorTexts) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {sdo_timeout_text(0x6064, 0), "sdo response timeout idx=0x6064 sub=0x00"},
      {sdo_timeout_text(0x1A, 0xB), "sdo response timeout idx=0x001A sub=0x0B"},
      {sdo_abort_text(0x6041, 0, 0x06010002), "sdo abort idx=0x6041 sub=0x00 code=0x06010002"},
      {sdo_abort_text(0x2003, 7, 0xA), "sdo abort idx=0x2003 sub=0x07 code=0x0000000A"},
      {sdo_unexpected_write_text(0x43, 0x6040, 0), "unexpected sdo write ack cmd=0x43 idx=0x6040 sub=0x00"},
      {sdo_unexpected_read_text(0x0, 0x6061, 0), "unexpected sdo read cmd=0x00 idx=0x6061 sub=0x00"},
      {scan_timeout_text(12, 0x1018, 3), "scan timeout node=12 idx=0x1018 sub=0x03"},
      {scan_abort_text(127, 0x6076, 0, 0x06020000), "sdo abort node=127 idx=0x6076 sub=0x00 code=0x06020000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace motor_vendor_hexfellow
