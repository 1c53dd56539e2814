// Codec tables: identifier layout, MIT encoding, status, fault and ping decoding, parameter values,
// the parameter table and the model catalogue. Vectors are written out as wire bytes.
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "motor_vendors/robstride/robstride_models.hpp"
#include "motor_vendors/robstride/robstride_protocol.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"
#include "test_support/sim_bus.hpp"

namespace motor_vendor_robstride {
// Lets gtest print values in failure messages.
inline void PrintTo(const ParameterValue& v, std::ostream* os) { *os << to_string(v); }
}  // namespace motor_vendor_robstride

namespace {

using namespace motor_vendor_robstride;
using motor_core::CanFrame;
using motor_core::MotorErrorKind;
using test_support::ext_frame;
using test_support::hex;
using test_support::unhex;

// Decodes hex text into a fixed 8-byte frame payload. At most the first 8 decoded bytes are copied
// into a zero-filled array, so a shorter string leaves trailing zeros and a longer one is cut to
// 8.
std::array<uint8_t, 8> bytes8(std::string_view text) {
  std::array<uint8_t, 8> out{};
  auto v = unhex(text);
  std::copy_n(v.begin(), std::min<std::size_t>(v.size(), 8), out.begin());
  return out;
}

// Fixed by bit pattern so it matches, bit for bit, the p_max that every catalogue model carries
// (checked at the end). This keeps the MIT and status vectors exact rather than dependent on how a
// computed product rounds.
constexpr float kFourPi = std::bit_cast<float>(0x41490FDBu);

// The vectors pin the identifier as comm type in bits 24-28, a 16-bit middle field in bits 8-23
// and a low byte in bits 0-7. For example, comm 7, field 0x05FD and low 0x01 give 7<<24 |
// 0x05FD<<8 | 0x01 = 0x0705FD01.
TEST(RobstrideIdentifier, LayoutTable) {
  struct Case {
    uint32_t comm, field, low, id;
  };
  constexpr Case kCases[] = {
      {0, 0xFD, 0x01, 0x0000FD01},        // ping from host 0xFD to motor 1
      {3, 0x11, 0x7F, 0x0300117F},        // enable
      {1, 0xFFFF, 0xFF, 0x01FFFFFF},      // MIT, torque code in the whole middle field
      {7, 0x05FD, 0x01, 0x0705FD01},      // set id: new id 5, host 0xFD
      {17, 0xFE, 0x01, 0x1100FE01},       // parameter read
      {24, 0xFD, 0x0A, 0x1800FD0A},       // active report
      {3, 0x1FD, 0x101, 0x0301FD01},      // field and low are cut to 16 and 8 bits
  };
  for (const auto& c : kCases) {
    // SCOPED_TRACE labels any failure with the expected identifier, since these cases carry no
    // names.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(make_identifier(c.comm, c.field, c.low), c.id);
  }
  // Received: type 2 status from motor 0x7F with flags 0x21 and host 0xFD in the low byte.
  constexpr uint32_t rx = 0x02217FFD;
  // Decoding splits the same fields back out. 0x02217FFD has comm type 2 and middle field 0x217F.
  // The source id is that field's low byte 0x7F, while the host 0xFD sits in bits 0-7.
  EXPECT_EQ(identifier_comm_type(rx), 2u);
  EXPECT_EQ(identifier_field(rx), 0x217F);
  EXPECT_EQ(identifier_source_id(rx), 0x7F);
  EXPECT_EQ(identifier_low_byte(rx), 0xFD);
  // The all-ones 29-bit identifier yields comm type 31, so the comm type is read as the full five
  // bits 24-28.
  EXPECT_EQ(identifier_comm_type(0x1FFFFFFF), 31u);
}

// Position, velocity and torque map [-max, +max] onto 0..0xFFFE, so zero lands exactly on 0x7FFF.
// Kp and kd map [0, max] onto 0..0xFFFF. Both truncate: half of kp 500 is 32767.5 and encodes as
// 7F FF, and kFourPi/2 gives 0.75 * 65534 = 49150.5, encoded as BF FE.
TEST(RobstrideMit, EncodeTable) {
  // rs-00 limits unless stated: p 4pi, v 50, t 17, kp 500, kd 5.
  struct Case {
    const char* what;
    float p, v, kp, kd, t;
    float kp_max, kd_max;
    uint16_t torque_code;
    // Eight payload bytes as big-endian pairs: position, velocity, kp, kd. Torque travels only as
    // torque_code, which fills the identifier's middle field.
    const char* data;
  };
  // NaN inputs encode as the zero point of each range (7F FF for signed quantities, 00 00 for
  // gains), whereas infinities clamp to the matching end.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case kCases[] = {
      {"all zero", 0, 0, 0, 0, 0, 500, 5, 0x7FFF, "7F FF 7F FF 00 00 00 00"},
      {"+p_max, kd max, -t_max", kFourPi, 0, 0, 5, -17, 500, 5, 0x0000, "FF FE 7F FF 00 00 FF FF"},
      {"beyond every limit", 100, 99, 900, 9, 99, 500, 5, 0xFFFE, "FF FE FF FE FF FF FF FF"},
      {"below every limit", -100, -99, -1, -1, -99, 500, 5, 0x0000, "00 00 00 00 00 00 00 00"},
      {"half scale", kFourPi / 2, 25, 250, 2.5f, 8.5f, 500, 5, 0xBFFE, "BF FE BF FE 7F FF 7F FF"},
      {"large frame gains", 0, 0, 2500, 50, 0, 5000, 100, 0x7FFF, "7F FF 7F FF 7F FF 7F FF"},
      {"kp 500 on a large frame", 0, 0, 500, 10, 0, 5000, 100, 0x7FFF, "7F FF 7F FF 19 99 19 99"},
      {"not a number is zero, not full scale", nan, nan, nan, nan, nan, 500, 5, 0x7FFF, "7F FF 7F FF 00 00 00 00"},
      {"infinities clamp", inf, -inf, inf, inf, -inf, 500, 5, 0x0000, "FF FE 00 00 FF FF FF FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Velocity and torque limits stay at the rs-00 values 50 and 17; only the gain limits vary per
    // case. That is how the large-frame rows show kp 500 against a 5000 limit as 6553.5, truncated
    // to 0x1999.
    const EncodedMit m = encode_mit_command(c.p, c.v, c.kp, c.kd, c.t, kFourPi, 50, 17, c.kp_max, c.kd_max);
    EXPECT_EQ(m.torque_code, c.torque_code);
    EXPECT_EQ(hex(m.data), c.data);
  }
}

// Decoding inverts the signed MIT scale without clamping: value = (raw / 32767 - 1) * max. So
// 0x0000 is -max, 0x7FFF is 0, 0xFFFE is +max and 0xFFFF overshoots slightly. Bytes 6-7 are
// temperature in tenths: 0x0190 = 400 gives 40.0, and 0x00FA gives 25.0.
TEST(RobstrideStatus, DecodeTable) {
  struct Case {
    uint32_t id;
    const char* data;
    float p, v, t, temp;
    uint8_t device;
    const char* flags;  // uncalibrated stall encoder overtemp overcurrent undervoltage
  };
  // Identifier bits 16-21 carry the six fault flags, from bit 16 undervoltage up to bit 21
  // uncalibrated, and bits 8-15 carry the device id. 0x02FF0901 therefore sets all six flags with
  // device 0x09.
  const Case kCases[] = {
      {0x02007FFD, "7F FF 7F FF 7F FF 01 90", 0, 0, 0, 40.0f, 0x7F, "000000"},
      {0x02010101, "7F FF 7F FF 7F FF 01 90", 0, 0, 0, 40.0f, 0x01, "000001"},
      {0x02020101, "00 00 00 00 00 00 00 00", -kFourPi, -50, -17, 0, 0x01, "000010"},
      {0x02040101, "FF FE FF FE FF FE 00 FA", kFourPi, 50, 17, 25.0f, 0x01, "000100"},
      {0x02080101, "FF FF 00 00 7F FF 00 00", kFourPi * (65535.0f / 32767.0f - 1.0f), -50, 0, 0, 0x01, "001000"},
      {0x02100101, "7F FF 7F FF 7F FF 00 00", 0, 0, 0, 0, 0x01, "010000"},
      {0x02200101, "7F FF 7F FF 7F FF 00 00", 0, 0, 0, 0, 0x01, "100000"},
      {0x02FF0901, "7F FF 7F FF 7F FF 00 00", 0, 0, 0, 0, 0x09, "111111"},  // bits 22-23 ignored
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    const CanFrame f = ext_frame(c.id, unhex(c.data));
    // The limits passed here must be the ones used to encode, since decoding scales by them
    // directly.
    const RobstrideFeedbackState s = decode_status(f, kFourPi, 50, 17);
    EXPECT_EQ(s.arbitration_id, c.id);
    EXPECT_FLOAT_EQ(s.position, c.p);
    EXPECT_FLOAT_EQ(s.velocity, c.v);
    EXPECT_FLOAT_EQ(s.torque, c.t);
    EXPECT_EQ(s.temperature, c.temp);
    EXPECT_EQ(s.device_id, c.device);
    // The characters follow the flag bits from bit 21 down to bit 16, so the string read as binary
    // is the identifier's bits 16-21 shifted down.
    const std::string flags{s.uncalibrated ? '1' : '0', s.stall ? '1' : '0', s.magnetic_encoder_fault ? '1' : '0',
                            s.overtemperature ? '1' : '0', s.overcurrent ? '1' : '0', s.undervoltage ? '1' : '0'};
    EXPECT_EQ(flags, c.flags);
    // status_fault_flags packs the flags in that same order: "000001" gives 1 and "111111" gives
    // 63.
    EXPECT_EQ(status_fault_flags(s), std::stoi(c.flags, nullptr, 2));
  }
  // The zero point is exact, not merely close.
  const auto s = decode_status(ext_frame(0x02000101, unhex("7F FF 7F FF 7F FF 01 90")), kFourPi, 50, 17);
  // Plain EXPECT_EQ rather than EXPECT_FLOAT_EQ, because 32767 / 32767 - 1 must come out exactly
  // 0.0.
  EXPECT_EQ(s.position, 0.0f);
  EXPECT_EQ(s.temperature, 40.0f);
}

// The eight data bytes are two little-endian 32-bit words: fault_raw from bytes 0-3 and
// warning_raw from bytes 4-7. "40 00 00 80 01 ..." gives 0x80000040 and 1.
TEST(RobstrideFault, DecodeTable) {
  struct Case {
    const char* data;
    uint32_t fault, warning;
    const char* bits;  // phaseA stall posinit hwid enc phaseC phaseB ov uv drv ot | ot_warn
  };
  // Each named fault is one bit of fault_raw: bit 0 overtemperature, 1 driver, 2 undervoltage, 3
  // overvoltage, 4 phase B, 5 phase C, 7 encoder uncalibrated, 8 hardware id, 9 position init, 14
  // stall and 16 phase A. Bits 6 and 31 set no flag. Only warning bit 0 sets the overtemperature
  // warning, so warning 0xFFFFFFFE leaves it clear.
  const Case kCases[] = {
      {"00 00 00 00 00 00 00 00", 0, 0, "00000000000|0"},
      {"01 00 00 00 00 00 00 00", 0x1, 0, "00000000001|0"},
      {"02 00 00 00 00 00 00 00", 0x2, 0, "00000000010|0"},
      {"04 00 00 00 00 00 00 00", 0x4, 0, "00000000100|0"},
      {"08 00 00 00 00 00 00 00", 0x8, 0, "00000001000|0"},
      {"10 00 00 00 00 00 00 00", 0x10, 0, "00000010000|0"},
      {"20 00 00 00 00 00 00 00", 0x20, 0, "00000100000|0"},
      {"80 00 00 00 00 00 00 00", 0x80, 0, "00001000000|0"},
      {"00 01 00 00 00 00 00 00", 0x100, 0, "00010000000|0"},
      {"00 02 00 00 00 00 00 00", 0x200, 0, "00100000000|0"},
      {"00 40 00 00 00 00 00 00", 0x4000, 0, "01000000000|0"},
      {"00 00 01 00 00 00 00 00", 0x10000, 0, "10000000000|0"},
      {"40 00 00 80 01 00 00 00", 0x80000040, 1, "00000000000|1"},  // undefined bits kept raw only
      {"FF FF FF FF FE FF FF FF", 0xFFFFFFFF, 0xFFFFFFFE, "11111111111|0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    const RobstrideFaultReport r = decode_fault_report(bytes8(c.data));
    EXPECT_EQ(r.fault_raw, c.fault);
    EXPECT_EQ(r.warning_raw, c.warning);
    std::string bits;
    // The list follows the column order of the trace string, so the last fault character is
    // overtemperature.
    for (bool b : {r.phase_a_overcurrent, r.stall_overload, r.position_init_fault, r.hardware_id_fault,
                   r.encoder_uncalibrated, r.phase_c_overcurrent, r.phase_b_overcurrent, r.overvoltage,
                   r.undervoltage, r.driver_fault, r.overtemperature})
      bits += b ? '1' : '0';
    bits += '|';
    bits += r.overtemperature_warning ? '1' : '0';
    EXPECT_EQ(bits, c.bits);
  }
}

// Bits 8-15 of the identifier give the device id and the low byte gives the responder. All eight
// data bytes come back unchanged as the unique id.
TEST(RobstridePing, DecodeReply) {
  const auto r = decode_ping_reply(ext_frame(0x00007FFE, unhex("10 32 54 76 98 BA DC FE")));
  EXPECT_EQ(hex(r.unique_id), "10 32 54 76 98 BA DC FE");
  EXPECT_EQ(r.device_id, 0x7F);
  EXPECT_EQ(r.responder_id, 0xFE);
}

// Writing takes two steps. encode_parameter_value checks the value's type against the table and
// yields a payload. encode_parameter_write then places the index little-endian in bytes 0-1, zeros
// in bytes 2-3, and the value little-endian in bytes 4-7, zero-padding narrower types. So I8(-1)
// becomes FF 00 00 00 rather than being sign-extended.
TEST(RobstrideParameterCodec, WriteEncodingOfEveryType) {
  struct Case {
    uint16_t index;
    ParameterValue value;
    const char* data;
  };
  const Case kCases[] = {
      {0x7005, ParameterValue::I8(2), "05 70 00 00 02 00 00 00"},                // run_mode
      {0x7005, ParameterValue::I8(-1), "05 70 00 00 FF 00 00 00"},               // zero-extended pattern
      {0x7029, ParameterValue::U8(1), "29 70 00 00 01 00 00 00"},                // zero_sta
      {0x7026, ParameterValue::U16(0xBEEF), "26 70 00 00 EF BE 00 00"},          // EPScan_time
      {0x7028, ParameterValue::U32(0x12345678), "28 70 00 00 78 56 34 12"},      // canTimeout
      {0x700A, ParameterValue::F32(2.0f), "0A 70 00 00 00 00 00 40"},            // spd_ref
      {0x7016, ParameterValue::F32(-0.5f), "16 70 00 00 00 00 00 BF"},           // loc_ref
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    auto payload = encode_parameter_value(c.index, c.value);
    // ASSERT ends the whole test on the first refused encode, printing the error text, because the
    // write step needs a payload.
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(hex(encode_parameter_write(c.index, *payload)), c.data);
  }
}

// A value must carry exactly the table's type for its index, with no widening and no
// signed/unsigned leeway; U8 is refused for the I8 run_mode. Unknown indexes, including the gap
// 0x200D inside the 0x20xx block, fail with InvalidArgument. The error text shows the index as
// four uppercase hex digits.
TEST(RobstrideParameterCodec, WriteRefusals) {
  struct Case {
    uint16_t index;
    ParameterValue value;
    const char* text;
  };
  const Case kCases[] = {
      {0x7005, ParameterValue::F32(1.0f), "type mismatch for parameter 0x7005"},
      {0x7005, ParameterValue::U8(1), "type mismatch for parameter 0x7005"},
      {0x700A, ParameterValue::U32(0), "type mismatch for parameter 0x700A"},
      {0x1234, ParameterValue::U32(0), "unknown RobStride parameter 0x1234"},
      {0x00AB, ParameterValue::U8(0), "unknown RobStride parameter 0x00AB"},
      {0x200D, ParameterValue::U32(0), "unknown RobStride parameter 0x200D"},
  };
  for (const auto& c : kCases) {
    auto r = encode_parameter_value(c.index, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MotorErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A read request is the index little-endian in bytes 0-1, with the other six bytes zero.
TEST(RobstrideParameterCodec, ReadRequestAndReplyDecoding) {
  EXPECT_EQ(hex(encode_parameter_read(0x7019)), "19 70 00 00 00 00 00 00");
  // decode_parameter_index reads only bytes 0-1 and ignores the value in bytes 4-7.
  EXPECT_EQ(decode_parameter_index(bytes8("19 70 00 00 00 00 80 3F")), 0x7019);
  struct Case {
    ParameterType type;
    const char* data;
    ParameterValue value;
  };
  // The value is read from bytes 4-7 at the width the caller's type gives, and bytes past that
  // width are ignored, so FE 11 22 33 read as I8 is -2. The index in bytes 0-1 is not consulted;
  // the last row decodes 00 00 80 3F as a U32 despite index 0x1234.
  const Case kCases[] = {
      {ParameterType::I8, "05 70 00 00 FE 11 22 33", ParameterValue::I8(-2)},
      {ParameterType::U8, "29 70 00 00 FE 11 22 33", ParameterValue::U8(0xFE)},
      {ParameterType::U16, "26 70 00 00 EF BE 22 33", ParameterValue::U16(0xBEEF)},
      {ParameterType::U32, "28 70 00 00 78 56 34 12", ParameterValue::U32(0x12345678)},
      {ParameterType::F32, "19 70 00 00 00 00 80 3F", ParameterValue::F32(1.0f)},
      {ParameterType::U32, "34 12 00 00 00 00 80 3F", ParameterValue::U32(0x3F800000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(decode_parameter_value(c.type, bytes8(c.data)), c.value);
  }
}

TEST(RobstrideMaintenance, FixedPayloadsAndTheDeviceIdField) {
  // Clear-fault and set-zero produce identical payloads. Only encode_active_report varies, with
  // byte 6 carrying the on/off flag.
  EXPECT_EQ(hex(encode_clear_fault()), "01 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(encode_set_zero()), "01 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(encode_save_parameters()), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(hex(encode_active_report(true)), "01 02 03 04 05 06 01 00");
  EXPECT_EQ(hex(encode_active_report(false)), "01 02 03 04 05 06 00 00");
  // The new ID above the host ID's low byte: host 0x1FD keeps only FD.
  EXPECT_EQ(set_device_id_field(0x05, 0x00FD), 0x05FD);
  // set_device_id_field puts the new id in bits 8-15 and the host's low byte in bits 0-7: 0x7F
  // with host 0x01FD gives 0x7F00 | 0xFD = 0x7FFD.
  EXPECT_EQ(set_device_id_field(0x7F, 0x01FD), 0x7FFD);
  // Feeding that field into make_identifier with comm type 7 reproduces the set-id row of the
  // layout table.
  EXPECT_EQ(make_identifier(7, set_device_id_field(0x05, 0xFD), 0x01), 0x0705FD01u);
}

TEST(RobstrideParameterTable, RowsAndLookups) {
  const auto table = parameter_table();
  // There are 120 rows, and the strictly ascending check that follows also proves each index
  // appears only once.
  ASSERT_EQ(table.size(), 120u);
  // Indexes are unique and the table runs in ascending order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].index, table[i].index) << i;

  struct Row {
    std::size_t pos;
    uint16_t index;
    const char* name;
    ParameterType type;
  };
  // Spot rows pin both position and content, so a row inserted or dropped before any of them
  // shifts a position and fails. Each row is also looked up through parameter_info, which must
  // agree with the positional entry.
  constexpr Row kRows[] = {
      {0, 0x2000, "echoPara1", ParameterType::U16},
      {9, 0x2009, "motor_baud", ParameterType::U8},
      {13, 0x200E, "status3", ParameterType::U32},
      {25, 0x201A, "loc_ref_filt_gai", ParameterType::F32},
      {28, 0x201D, "chasu_angle_offs", ParameterType::F32},
      {36, 0x3007, "vBus(mv)", ParameterType::U16},
      {39, 0x300C, "VBUS", ParameterType::F32},
      {60, 0x3024, "drv_fault", ParameterType::U16},
      {87, 0x3041, "Kt_Nm/Amp", ParameterType::F32},
      {90, 0x3044, "H", ParameterType::U8},
      {91, 0x7005, "run_mode", ParameterType::I8},
      {113, 0x7028, "canTimeout", ParameterType::U32},
      {119, 0x702E, "dcc_set", ParameterType::F32},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(table[r.pos].index, r.index);
    EXPECT_EQ(table[r.pos].name, r.name);
    EXPECT_EQ(table[r.pos].type, r.type);
    auto info = parameter_info(r.index);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, r.name);
    EXPECT_EQ(info->type, r.type);
  }
  // Lookups miss on a gap inside the range (0x200D) and at both ends of the 16-bit space.
  EXPECT_FALSE(parameter_info(0x200D));
  EXPECT_FALSE(parameter_info(0x0000));
  EXPECT_FALSE(parameter_info(0xFFFF));

  // run_mode is the only signed byte; count the rest per type as a check on the transcription.
  int per_type[5] = {};
  // per_type is indexed by the enum's integer value, so each type must map into 0-4. The five
  // counts sum to the 120 rows.
  std::set<std::string_view> names;
  int repeated = 0;
  for (const auto& p : table) {
    ++per_type[static_cast<int>(p.type)];
    // Names repeat even though indexes do not: each name already seen counts once more, 12 in
    // total.
    if (!names.insert(p.name).second) ++repeated;
  }
  EXPECT_EQ(per_type[0], 1);
  EXPECT_EQ(per_type[1], 13);
  EXPECT_EQ(per_type[2], 13);
  EXPECT_EQ(per_type[3], 14);
  EXPECT_EQ(per_type[4], 79);
  EXPECT_EQ(repeated, 12);  // limit_torque, cur_kp, cur_ki, spd_kp, spd_ki, loc_kp, limit_spd, ...
}

// The seven models share one p_max bit pattern and differ in v_max and t_max. Their gain limits
// come from robstride_gain_limits by model name and fall into two tiers, 500/5 and 5000/100.
TEST(RobstrideCatalog, SevenModelsInOrder) {
  const auto& cat = robstride_catalog();
  EXPECT_EQ(cat.vendor, "robstride");
  struct Row {
    const char* model;
    float v, t, kp, kd;
  };
  constexpr Row kRows[] = {
      {"rs-00", 50, 17, 500, 5},   {"rs-01", 44, 17, 500, 5},    {"rs-02", 44, 17, 500, 5},
      {"rs-03", 50, 60, 5000, 100}, {"rs-04", 15, 120, 5000, 100}, {"rs-05", 33, 17, 500, 5},
      {"rs-06", 20, 60, 5000, 100},
  };
  ASSERT_EQ(cat.models.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(kRows[i].model);
    EXPECT_EQ(cat.models[i].model, kRows[i].model);
    EXPECT_EQ(cat.models[i].vendor, "robstride");
    EXPECT_EQ(std::bit_cast<uint32_t>(cat.models[i].p_max), 0x41490FDBu);
    EXPECT_EQ(cat.models[i].v_max, kRows[i].v);
    EXPECT_EQ(cat.models[i].t_max, kRows[i].t);
    const auto g = robstride_gain_limits(kRows[i].model);
    EXPECT_EQ(g.kp_max, kRows[i].kp);
    EXPECT_EQ(g.kd_max, kRows[i].kd);
  }
  // Catalogue lookup is exact: a different letter case or a trailing space finds nothing.
  EXPECT_EQ(cat.get("RS-03"), nullptr);
  EXPECT_EQ(cat.get("rs-03 "), nullptr);
  // For a name it does not match, robstride_gain_limits still returns limits. These are the 500
  // tier rather than rs-03's 5000, so a mistyped model gets the smaller kp range without any
  // error.
  EXPECT_EQ(robstride_gain_limits("RS-03").kp_max, 500.0f);
}

}  // namespace
