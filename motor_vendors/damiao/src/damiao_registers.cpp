/*
 * Describes each Damiao motor register by rid: a name, a description, a documented range as text,
 * whether it may be written, and whether it holds a float or a u32. At compile time the rows are
 * indexed by rid into an array of pointers. register_info looks a rid up in that array and returns
 * null where no row exists.
 */
#include "motor_vendors/damiao/damiao_registers.hpp"

#include <array>

namespace motor_vendor_damiao {

namespace {

constexpr RegisterType F = RegisterType::F32;
constexpr RegisterType U = RegisterType::U32;

// Row order does not matter, since the index is keyed by rid, and names need not be unique: rids
// 54 and 56 both read m_off. The range strings are text only; write_register checks that a
// register exists, is writable and has the right type, not these bounds.
constexpr RegisterInfo kRows[] = {
    {"UV_Value", "Under-voltage protection value", "(10.0, 3.4E38]", 0, true, F},
    {"KT_Value", "Torque coefficient", "[0.0, 3.4E38]", 1, true, F},
    {"OT_Value", "Over-temperature protection value", "[80.0, 200)", 2, true, F},
    {"OC_Value", "Over-current protection value", "(0.0, 1.0)", 3, true, F},
    {"ACC", "Acceleration", "(0.0, 3.4E38)", 4, true, F},
    {"DEC", "Deceleration", "[-3.4E38, 0.0)", 5, true, F},
    {"MAX_SPD", "Maximum speed", "(0.0, 3.4E38]", 6, true, F},
    {"MST_ID", "Feedback ID", "[0, 0x7FF]", 7, true, U},
    {"ESC_ID", "Receive ID", "[0, 0x7FF]", 8, true, U},
    {"TIMEOUT", "Timeout alarm time", "[0, 2^32-1]", 9, true, U},
    {"CTRL_MODE", "Control mode", "[1, 4]", 10, true, U},
    {"Damp", "Motor viscous damping coefficient", "/", 11, false, F},
    {"Inertia", "Motor moment of inertia", "/", 12, false, F},
    {"hw_ver", "Reserved", "/", 13, false, U},
    {"sw_ver", "Software version number", "/", 14, false, U},
    {"SN", "Reserved", "/", 15, false, U},
    {"NPP", "Motor pole pairs", "/", 16, false, U},
    {"Rs", "Motor phase resistance", "/", 17, false, F},
    {"Ls", "Motor phase inductance", "/", 18, false, F},
    {"Flux", "Motor flux linkage value", "/", 19, false, F},
    {"Gr", "Gear reduction ratio", "/", 20, false, F},
    {"PMAX", "Position mapping range", "(0.0, 3.4E38]", 21, true, F},
    {"VMAX", "Speed mapping range", "(0.0, 3.4E38]", 22, true, F},
    {"TMAX", "Torque mapping range", "(0.0, 3.4E38]", 23, true, F},
    {"I_BW", "Current loop control bandwidth", "[100.0, 10000.0]", 24, true, F},
    {"KP_ASR", "Speed loop Kp", "[0.0, 3.4E38]", 25, true, F},
    {"KI_ASR", "Speed loop Ki", "[0.0, 3.4E38]", 26, true, F},
    {"KP_APR", "Position loop Kp", "[0.0, 3.4E38]", 27, true, F},
    {"KI_APR", "Position loop Ki", "[0.0, 3.4E38]", 28, true, F},
    {"OV_Value", "Overvoltage protection value", "TBD", 29, true, F},
    {"GREF", "Gear torque efficiency", "(0.0, 1.0]", 30, true, F},
    {"Deta", "Speed loop damping coefficient", "[1.0, 30.0]", 31, true, F},
    {"V_BW", "Speed loop filter bandwidth", "(0.0, 500.0)", 32, true, F},
    {"IQ_c1", "Current loop enhancement coefficient", "[100.0, 10000.0]", 33, true, F},
    {"VL_c1", "Speed loop enhancement coefficient", "(0.0, 10000.0]", 34, true, F},
    {"can_br", "CAN baud rate code", "[0, 4]", 35, true, U},
    {"sub_ver", "Sub-version number", "/", 36, false, U},
    // Calibration and live diagnostics: read-only, no documented range.
    {"u_off", "U-phase offset", "", 50, false, F},
    {"v_off", "V-phase offset", "", 51, false, F},
    {"k1", "Compensation factor 1", "", 52, false, F},
    {"k2", "Compensation factor 2", "", 53, false, F},
    {"m_off", "Angle offset", "", 54, false, F},
    {"dir", "Direction", "", 55, false, F},
    {"m_off", "Motor side angle offset", "", 56, false, F},
    {"Imax", "Driver board maximum current", "", 59, false, F},
    {"VBus", "Power supply voltage", "", 60, false, F},
    {"Tpcb", "Driver board temperature", "", 61, false, F},
    {"Tmtr", "Motor temperature", "", 62, false, F},
    {"Iu_off", "U-phase current offset", "", 63, false, F},
    {"Iv_off", "V-phase current offset", "", 64, false, F},
    {"Iw_off", "W-phase current offset", "", 65, false, F},
    {"p_m", "Motor position", "", 80, false, F},
    {"xout", "Output shaft position", "", 81, false, F},
};

// One past the highest rid, 81. Rids 37 to 49, 57, 58 and 66 to 79 have no row and stay null.
constexpr std::size_t kIndexSize = 82;

constexpr std::array<const RegisterInfo*, kIndexSize> build_index() {
  std::array<const RegisterInfo*, kIndexSize> index{};
  // A later row with the same rid would replace the earlier one. A rid of 82 or more would index
  // past the array, which the constexpr initialisation of kIndex cannot accept.
  for (const auto& row : kRows) index[row.rid] = &row;
  return index;
}

constexpr auto kIndex = build_index();

}  // namespace

// rid is a u8, so values 82 to 255 are caught here; the tests expect rids 40 and 255 to come back
// as unknown.
const RegisterInfo* register_info(uint8_t rid) { return rid < kIndexSize ? kIndex[rid] : nullptr; }

}  // namespace motor_vendor_damiao
