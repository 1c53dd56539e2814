/*
 * Holds the fixed table of RobStride parameters, each an index with a name and a value type, and
 * answers lookups by index for the protocol encoder and for callers that list parameters. The
 * table is constexpr and shared read-only. Names repeat across index ranges (limit_torque, VBUS,
 * spd_ref and others), but lookup goes only by index, so the repeats do not clash. It also renders
 * a type name and a tagged value as text, such as F32(1.5) or I8(-3).
 */
#include "motor_vendors/robstride/robstride_registers.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace motor_vendor_robstride {

namespace {

// Names are kept exactly as the firmware reports them, truncations included.
constexpr std::array<ParameterInfo, 120> kTable{{
    {"echoPara1", 0x2000, ParameterType::U16},
    {"echoPara2", 0x2001, ParameterType::U16},
    {"echoPara3", 0x2002, ParameterType::U16},
    {"echoPara4", 0x2003, ParameterType::U16},
    {"echoFreHz", 0x2004, ParameterType::U32},
    {"mechOffset", 0x2005, ParameterType::F32},
    {"MechPos_init", 0x2006, ParameterType::F32},
    {"limit_torque", 0x2007, ParameterType::F32},
    {"I_FW_MAX", 0x2008, ParameterType::F32},
    {"motor_baud", 0x2009, ParameterType::U8},
    {"CAN_ID", 0x200A, ParameterType::U8},
    {"CAN_MASTER", 0x200B, ParameterType::U8},
    {"CAN_TIMEOUT", 0x200C, ParameterType::U32},
    {"status3", 0x200E, ParameterType::U32},
    {"status1", 0x200F, ParameterType::F32},
    {"status6", 0x2010, ParameterType::U8},
    {"cur_filt_gain", 0x2011, ParameterType::F32},
    {"cur_kp", 0x2012, ParameterType::F32},
    {"cur_ki", 0x2013, ParameterType::F32},
    {"spd_kp", 0x2014, ParameterType::F32},
    {"spd_ki", 0x2015, ParameterType::F32},
    {"loc_kp", 0x2016, ParameterType::F32},
    {"spd_filt_gain", 0x2017, ParameterType::F32},
    {"limit_spd", 0x2018, ParameterType::F32},
    {"limit_cur", 0x2019, ParameterType::F32},
    {"loc_ref_filt_gai", 0x201A, ParameterType::F32},
    {"limit_loc", 0x201B, ParameterType::F32},
    {"position_offset", 0x201C, ParameterType::F32},
    {"chasu_angle_offs", 0x201D, ParameterType::F32},
    {"spd_step_value", 0x201E, ParameterType::F32},
    {"vol_max", 0x201F, ParameterType::F32},
    {"acc_set", 0x2020, ParameterType::F32},
    {"timeUse0", 0x3000, ParameterType::U16},
    {"timeUse1", 0x3001, ParameterType::U16},
    {"timeUse2", 0x3002, ParameterType::U16},
    {"timeUse3", 0x3003, ParameterType::U16},
    {"vBus(mv)", 0x3007, ParameterType::U16},
    {"adc1Raw", 0x300A, ParameterType::U16},
    {"adc2Raw", 0x300B, ParameterType::U16},
    {"VBUS", 0x300C, ParameterType::F32},
    {"cmdId", 0x300D, ParameterType::F32},
    {"cmdIq", 0x300E, ParameterType::F32},
    {"cmdIocref", 0x300F, ParameterType::F32},
    {"cmdspdref", 0x3010, ParameterType::F32},
    {"cmdTorque", 0x3011, ParameterType::F32},
    {"cmdPos", 0x3012, ParameterType::F32},
    {"cmdVel", 0x3013, ParameterType::F32},
    {"modPos", 0x3015, ParameterType::F32},
    {"mechPos_fdb", 0x3016, ParameterType::F32},
    {"mechVel_fdb", 0x3017, ParameterType::F32},
    {"elecPos", 0x3018, ParameterType::F32},
    {"ia", 0x3019, ParameterType::F32},
    {"ib", 0x301A, ParameterType::F32},
    {"ic", 0x301B, ParameterType::F32},
    {"phaseOrder", 0x301D, ParameterType::U8},
    {"iqt", 0x301E, ParameterType::F32},
    {"iq", 0x3020, ParameterType::F32},
    {"id", 0x3021, ParameterType::F32},
    {"faultSta", 0x3022, ParameterType::U32},
    {"warnSta", 0x3023, ParameterType::U32},
    {"drv_fault", 0x3024, ParameterType::U16},
    {"drv_temp", 0x3025, ParameterType::F32},
    {"Uq", 0x3026, ParameterType::F32},
    {"Ud", 0x3027, ParameterType::F32},
    {"dtc_u", 0x3028, ParameterType::F32},
    {"dtc_v", 0x3029, ParameterType::F32},
    {"dtc_w", 0x302A, ParameterType::F32},
    {"v_bus", 0x302B, ParameterType::F32},
    {"torque_fdb", 0x302C, ParameterType::F32},
    {"rated_i", 0x302D, ParameterType::F32},
    {"limit_i", 0x302E, ParameterType::F32},
    {"spd_ref", 0x302F, ParameterType::F32},
    {"spd_reff", 0x3030, ParameterType::F32},
    {"zero_fault", 0x3031, ParameterType::U8},
    {"chasu_angle", 0x3033, ParameterType::F32},
    {"as_angle", 0x3034, ParameterType::F32},
    {"vel_max", 0x3035, ParameterType::F32},
    {"judge", 0x3036, ParameterType::U8},
    {"fault1", 0x3037, ParameterType::U32},
    {"fault2", 0x3038, ParameterType::U32},
    {"fault3", 0x3039, ParameterType::U32},
    {"fault4", 0x303A, ParameterType::U32},
    {"fault5", 0x303B, ParameterType::U32},
    {"fault6", 0x303C, ParameterType::U32},
    {"fault7", 0x303D, ParameterType::U32},
    {"fault8", 0x303E, ParameterType::U32},
    {"ElecOffset", 0x303F, ParameterType::F32},
    {"Kt_Nm/Amp", 0x3041, ParameterType::F32},
    {"Tqcalc_Type", 0x3042, ParameterType::U8},
    {"low_position", 0x3043, ParameterType::F32},
    {"H", 0x3044, ParameterType::U8},
    {"run_mode", 0x7005, ParameterType::I8},
    {"iq_ref", 0x7006, ParameterType::F32},
    {"spd_ref", 0x700A, ParameterType::F32},
    {"limit_torque", 0x700B, ParameterType::F32},
    {"cur_kp", 0x7010, ParameterType::F32},
    {"cur_ki", 0x7011, ParameterType::F32},
    {"cur_filter_gain", 0x7014, ParameterType::F32},
    {"loc_ref", 0x7016, ParameterType::F32},
    {"limit_spd", 0x7017, ParameterType::F32},
    {"limit_cur", 0x7018, ParameterType::F32},
    {"mechPos", 0x7019, ParameterType::F32},
    {"iqf", 0x701A, ParameterType::F32},
    {"mechVel", 0x701B, ParameterType::F32},
    {"VBUS", 0x701C, ParameterType::F32},
    {"loc_kp", 0x701E, ParameterType::F32},
    {"spd_kp", 0x701F, ParameterType::F32},
    {"spd_ki", 0x7020, ParameterType::F32},
    {"spd_filter_gain", 0x7021, ParameterType::F32},
    {"acc_rad", 0x7022, ParameterType::F32},
    {"vel_max", 0x7024, ParameterType::F32},
    {"acc_set", 0x7025, ParameterType::F32},
    {"EPScan_time", 0x7026, ParameterType::U16},
    {"canTimeout", 0x7028, ParameterType::U32},
    {"zero_sta", 0x7029, ParameterType::U8},
    {"damper", 0x702A, ParameterType::U8},
    {"add_offset", 0x702B, ParameterType::F32},
    {"alveolous_open", 0x702C, ParameterType::U8},
    {"iq_test", 0x702D, ParameterType::U8},
    {"dcc_set", 0x702E, ParameterType::F32},
}};

}  // namespace

// The result views a string literal, so it stays valid after the call. An enumerator value outside
// the cases gives "?".
std::string_view parameter_type_name(ParameterType t) {
  switch (t) {
    case ParameterType::I8: return "I8";
    case ParameterType::U8: return "U8";
    case ParameterType::U16: return "U16";
    case ParameterType::U32: return "U32";
    case ParameterType::F32: return "F32";
  }
  return "?";
}

// Values are formatted as TYPE(value): floats with %.9g, which has enough significant digits to
// round-trip any float, and integers as decimal numbers, so an I8 prints as I8(-3) rather than as
// a character.
std::string to_string(const ParameterValue& v) {
  std::string out(parameter_type_name(v.type()));
  out += '(';
  std::visit(
      [&](auto x) {
        if constexpr (std::is_same_v<decltype(x), float>) {
          // 48 bytes leaves ample room for %.9g of a float widened to double, including sign,
          // exponent, inf and nan.
          char buf[48];
          std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
          out += buf;
        } else {
          // One cast to long long serves every integer alternative, and U32 values up to
          // 4294967295 still fit.
          out += std::to_string(static_cast<long long>(x));
        }
      },
      v.storage());
  out += ')';
  return out;
}

// The span refers to the static table, so it stays valid for the program's lifetime and keeps the
// table's order, grouped by index range.
std::span<const ParameterInfo> parameter_table() { return kTable; }

// A linear scan returns the first entry with this index. An index not listed gives nullopt, which
// encode_parameter_value turns into an "unknown RobStride parameter" error and parameter reads
// treat as U32.
std::optional<ParameterInfo> parameter_info(uint16_t index) {
  auto it = std::find_if(kTable.begin(), kTable.end(), [&](const ParameterInfo& p) { return p.index == index; });
  if (it == kTable.end()) return std::nullopt;
  // The entry is returned by value, so callers never hold a reference into the table.
  return *it;
}

}  // namespace motor_vendor_robstride
