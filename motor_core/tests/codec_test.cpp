// Pure codecs of the transports: SocketCAN frame layouts, the serial-bridge records, and the
// small text helpers that messages are built from.
#include <gtest/gtest.h>

#include <cerrno>

#include "motor_core/dm_serial.hpp"
#include "test_support/sim_bus.hpp"
#include "motor_core/socketcan.hpp"
#include "motor_core/text.hpp"

using namespace motor_core;
using test_support::hex;
using test_support::unhex;

namespace {
// dlc is set apart from `data`, so cases can give a length that disagrees with the payload; the
// given bytes fill f.data from the front.
CanFrame frame(uint32_t id, bool ext, uint8_t dlc, std::vector<uint8_t> data = {}) {
  CanFrame f;
  f.arbitration_id = id;
  f.is_extended = ext;
  f.dlc = dlc;
  std::copy(data.begin(), data.end(), f.data.begin());
  return f;
}
}  // namespace

TEST(SocketCanPack, ClassicLayout) {
  struct Case {
    CanFrame f;
    std::string_view bytes;
  };
  // The 16-byte classic layout these cases expect: a little-endian 32-bit id word whose top bit
  // marks an extended id (0x1FFFFFFF becomes 9F FF FF FF read high to low), the dlc in byte 4,
  // three zero bytes, then all 8 data bytes.
  const Case cases[] = {
      {frame(0x7FF, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), "FF 07 00 00 08 00 00 00 01 02 03 04 05 06 07 08"},
      {frame(0x1FFFFFFF, true, 2, {0xAA, 0xBB}), "FF FF FF 9F 02 00 00 00 AA BB 00 00 00 00 00 00"},
      // All 8 data bytes travel whatever dlc says.
      {frame(0x123, false, 0, {9, 9, 9, 9, 9, 9, 9, 9}), "23 01 00 00 00 00 00 00 09 09 09 09 09 09 09 09"},
  };
  for (const auto& c : cases) {
    auto b = pack_classic(c.f);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(hex(*b), c.bytes);
  }
}

TEST(SocketCanPack, RefusedFramesCarryExactTexts) {
  struct Case {
    CanFrame f;
    std::string_view classic, fd;
  };
  // 0x800 is the first value above 11 bits and 0x20000000 the first above 29; ids appear in
  // upper-case hex without prefix, and in these cases only the DLC text differs between the
  // classic and FD packers.
  const Case cases[] = {
      {frame(0x800, false, 8), "invalid arbitration_id 800, expected 11-bit std id",
       "invalid arbitration_id 800, expected 11-bit std id"},
      {frame(0x20000000, true, 8), "invalid arbitration_id 20000000, expected 29-bit ext id",
       "invalid arbitration_id 20000000, expected 29-bit ext id"},
      {frame(0x10, false, 9), "invalid DLC 9, expected <= 8", "invalid DLC 9, expected <= 8 for current frame model"},
  };
  for (const auto& c : cases) {
    auto a = pack_classic(c.f);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(a.error().text(), c.classic);
    auto b = pack_fd(c.f, false);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.fd);
  }
}

TEST(SocketCanPack, FdLayoutWithAndWithoutBitRateSwitch) {
  auto f = frame(0x201, false, 3, {1, 2, 3, 4, 5, 6, 7, 8});
  for (bool brs : {false, true}) {
    auto b = pack_fd(f, brs);
    ASSERT_TRUE(b);
    // Byte 5 holds the bit-rate-switch flag; the length byte says 3, yet all 8 bytes of f.data are
    // written.
    std::string expect = "01 02 00 00 03 " + std::string(brs ? "01" : "00") + " 00 00 01 02 03 04 05 06 07 08";
    // Pads the 56 bytes from offset 16 up to the 72-byte FD frame size with zeros.
    for (int i = 16; i < 72; ++i) expect += " 00";
    EXPECT_EQ(hex(*b), expect);
  }
}

TEST(SocketCanUnpack, ClassicMasksFlagsAndClampsLength) {
  struct Case {
    std::string_view bytes;
    uint32_t id;
    bool ext;
    uint8_t dlc;
  };
  // The three top bits of the id word are flags: 0x6000FFFF has the remote and error bits but not
  // the extended one, so it reads as 0x7FF; 0xC0000005 keeps the extended bit and reads as id 5.
  const Case cases[] = {
      {"01 02 00 00 08 00 00 00 11 22 33 44 55 66 77 88", 0x201, false, 8},
      {"FF FF FF 9F 04 00 00 00 11 22 33 44 55 66 77 88", 0x1FFFFFFF, true, 4},
      // Remote-request and error flags are dropped; an 11-bit id keeps only its 11 bits.
      {"FF FF 00 60 02 00 00 00 11 22 33 44 55 66 77 88", 0x7FF, false, 2},
      {"05 00 00 C0 02 00 00 00 11 22 33 44 55 66 77 88", 0x5, true, 2},
      // A length byte above 8 is limited to 8.
      {"10 00 00 00 0C 00 00 00 11 22 33 44 55 66 77 88", 0x10, false, 8},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.bytes);
    auto f = unpack_frame(bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->arbitration_id, c.id) << c.bytes;
    EXPECT_EQ(f->is_extended, c.ext);
    EXPECT_EQ(f->dlc, c.dlc);
    EXPECT_TRUE(f->is_rx);
    EXPECT_EQ(hex(f->data), "11 22 33 44 55 66 77 88");
  }
}

TEST(SocketCanUnpack, FdPayloadZeroFilledAndLongPayloadRefused) {
  // A 72-byte buffer is taken as an FD frame; with length 3 only three payload bytes are copied
  // and the other five come back as zero.
  std::vector<uint8_t> b(72, 0xEE);
  b[0] = 0x23, b[1] = 0x01, b[2] = 0, b[3] = 0, b[4] = 3, b[5] = 1;
  auto f = unpack_frame(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dlc, 3);
  EXPECT_EQ(hex(f->data), "EE EE EE 00 00 00 00 00");
  // Any FD length above 8 is refused, since CanFrame holds only 8 bytes.
  b[4] = 12;
  auto g = unpack_frame(b);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), MotorErrorKind::Unsupported);
  EXPECT_EQ(g.error().text(), "received CAN-FD payload length 12 > 8 is not supported by current CanFrame");
}

TEST(SocketCanTexts, OsErrorHints) {
  // The hint depends on the errno: 19 (ENODEV) points at the channel name, 100 (ENETDOWN) at
  // bringing the link up, 6 (ENXIO) at the adapter.
  EXPECT_EQ(os_error("if_nametoindex failed for can7", 19, "can7", false).text(),
            "if_nametoindex failed for can7: No such device (os error 19) (hint: interface not found; verify channel "
            "name like can7 and adapter connection)");
  EXPECT_EQ(os_error("socketcan write failed", 100, "can0", false).text(),
            "socketcan write failed: Network is down (os error 100) (hint: can interface is down; run `ip -details "
            "link show can0` then bring it up)");
  EXPECT_EQ(os_error("bind on can0 failed", 6, "can0", false).text(),
            "bind on can0 failed: No such device or address (os error 6) (hint: can device/address is unavailable; "
            "check USB-CAN adapter and `ip link show`)");
  // EINVAL carries a hint on the FD transport only.
  EXPECT_EQ(os_error("socketcanfd write failed", 22, "can0", true).text(),
            "socketcanfd write failed: Invalid argument (os error 22) (hint: invalid argument; interface may not be "
            "in CAN-FD mode, run canfd_restart)");
  EXPECT_EQ(os_error("socketcan write failed", 22, "can0", false).text(),
            "socketcan write failed: Invalid argument (os error 22)");
}

TEST(SocketCanTexts, PollTimeoutAndBitRateSwitchSetting) {
  using namespace std::chrono;
  // Truncates toward zero to whole milliseconds (1999 µs gives 1) and saturates at INT32_MAX, as a
  // year of waiting shows.
  EXPECT_EQ(poll_timeout_ms(0ns), 0);
  EXPECT_EQ(poll_timeout_ms(500us), 0);  // below a millisecond waits not at all
  EXPECT_EQ(poll_timeout_ms(1999us), 1);
  EXPECT_EQ(poll_timeout_ms(seconds(3) + milliseconds(7)), 3007);
  EXPECT_EQ(poll_timeout_ms(hours(24 * 365)), 2147483647);
  // Accepted after trimming whitespace: "1", "true" and "on" in all-lower or all-upper case; mixed
  // case, other words, inner spaces, an empty value and a null pointer all give false.
  for (const char* on : {"1", "true", "TRUE", "on", "ON", " on ", "\ttrue\n"}) EXPECT_TRUE(brs_from_env_value(on)) << on;
  for (const char* off : {"On", "yes", "2", "", "o n", "0"}) EXPECT_FALSE(brs_from_env_value(off)) << off;
  EXPECT_FALSE(brs_from_env_value(nullptr));
}

TEST(DmSerialRecord, SendRecordLayout) {
  auto r = encode_dm_send_record(frame(0x201, false, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  ASSERT_TRUE(r);
  // Thirty bytes per record: a fixed 12-byte header, the extended flag in byte 12, the
  // little-endian id in bytes 13 to 16, the dlc in byte 18, the 8 data bytes from byte 21 and a
  // final zero.
  EXPECT_EQ(hex(*r), "55 AA 1E 03 01 00 00 00 0A 00 00 00 00 01 02 00 00 00 08 00 00 11 22 33 44 55 66 77 88 00");
  // An extended identifier has no upper limit on the bridge and is written unchanged.
  auto e = encode_dm_send_record(frame(0x3FFFFFFF, true, 2, {1, 2}));
  ASSERT_TRUE(e);
  EXPECT_EQ(hex(*e), "55 AA 1E 03 01 00 00 00 0A 00 00 00 01 FF FF FF 3F 00 02 00 00 01 02 00 00 00 00 00 00 00");
  auto bad = encode_dm_send_record(frame(1, false, 9));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid DLC 9, expected <= 8");
  auto bad_id = encode_dm_send_record(frame(0x800, false, 1));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().text(), "invalid arbitration_id 800, expected 11-bit std id");
}

TEST(DmSerialRecord, ScannerFindsRecordsAndResynchronises) {
  struct Case {
    std::string_view name, bytes;
    std::vector<std::string> frames;  // "id ext dlc data"
  };
  // Received records are 16 bytes: AA 11, a length-and-flags byte, a little-endian id, 8 data
  // bytes and 55. In these cases 0x40 in the flags byte marks an extended id, 0x80 discards the
  // record, and a length of 12 is read as 8.
  const Case cases[] = {
      {"leading stray bytes dropped", "00 13 AA 11 08 01 02 00 00 11 22 33 44 55 66 77 88 55",
       {"201 0 8 11 22 33 44 55 66 77 88"}},
      {"extended flag", "AA 11 48 FD 00 00 10 01 02 03 04 05 06 07 08 55", {"100000FD 1 8 01 02 03 04 05 06 07 08"}},
      {"length above 8 limited", "AA 11 0C 01 00 00 00 01 02 03 04 05 06 07 08 55", {"1 0 8 01 02 03 04 05 06 07 08"}},
      {"ignore flag discards", "AA 11 88 01 00 00 00 01 02 03 04 05 06 07 08 55", {}},
      {"bad end byte discards the whole record, next one still found",
       "AA 11 08 01 00 00 00 01 02 03 04 05 06 07 08 54 AA 11 02 02 00 00 00 0A 0B 00 00 00 00 00 00 55",
       {"2 0 2 0A 0B 00 00 00 00 00 00"}},
      {"bad second byte discards", "AA 12 08 01 00 00 00 01 02 03 04 05 06 07 08 55", {}},
      {"stray byte between records", "AA 11 01 03 00 00 00 07 00 00 00 00 00 00 00 55 FF AA 11 01 04 00 00 00 08 00 00 00 00 00 00 00 55",
       {"3 0 1 07 00 00 00 00 00 00 00", "4 0 1 08 00 00 00 00 00 00 00"}},
  };
  for (const auto& c : cases) {
    DmRecordScanner s;
    auto b = unhex(c.bytes);
    s.push(b);
    std::vector<std::string> got;
    // Drains every frame the pushed bytes contain before comparing.
    while (auto f = s.next()) {
      EXPECT_TRUE(f->is_rx);
      char head[32];
      // Renders each frame as "id ext dlc data" with the id in hex, matching the expected strings.
      std::snprintf(head, sizeof head, "%X %d %d ", f->arbitration_id, f->is_extended ? 1 : 0, f->dlc);
      got.push_back(head + hex(f->data));
    }
    EXPECT_EQ(got, c.frames) << c.name;
  }
}

TEST(DmSerialRecord, IncompleteRecordWaitsForItsLastByte) {
  DmRecordScanner s;
  auto b = unhex("AA 11 08 01 02 00 00 11 22 33 44 55 66 77 88 55");
  // Fifteen of the record's sixteen bytes: the scanner keeps them all pending instead of dropping
  // the partial record.
  s.push(std::span(b).first(15));
  EXPECT_FALSE(s.next());
  EXPECT_EQ(s.pending(), 15u);
  s.push(std::span(b).last(1));
  auto f = s.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->arbitration_id, 0x201u);
}

TEST(Text, DurationNotation) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string_view text;
  };
  const Case cases[] = {
      {0ns, "0ns"},          {999ns, "999ns"},       {1us, "1µs"},          {1500ns, "1.5µs"},
      {150ms, "150ms"},      {1250us, "1.25ms"},     {1s, "1s"},            {1500ms, "1.5s"},
      {120s, "120s"},        {1000001ns, "1.000001ms"}, {2s + 5ns, "2.000000005s"},
  };
  // The largest unit reached is used, and the fraction keeps its leading zeros, so 2 s + 5 ns
  // needs all nine places.
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(Text, Hex) {
  EXPECT_EQ(hex_upper(0x800), "800");
  EXPECT_EQ(hex_upper(0), "0");
  EXPECT_EQ(hex_upper(0xab, 4), "00AB");
  // The width only pads; two digits already fill width 2.
  EXPECT_EQ(hex_upper(0x1F, 2), "1F");
}

TEST(Text, OsError) {
  struct Case {
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"}, {ENODEV, "No such device (os error 19)"},
      {EMFILE, "Too many open files (os error 24)"},      {ENETDOWN, "Network is down (os error 100)"},
      {0, "Success (os error 0)"},                        {9999, "Unknown error 9999 (os error 9999)"},
  };
  // Texts come from the C library's strerror_r, so the expected wording is the GNU C library's,
  // including "Success" for 0 and "Unknown error" for unknown codes.
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.errnum), c.text);
}
