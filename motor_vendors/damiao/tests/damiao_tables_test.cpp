/*
 * Pins down the two static tables. The model catalogue is checked row by row in order for exact
 * limits, for exact-name lookup and for limit matching with a tolerance. The register table is
 * checked over all 256 ids for which ones exist, and for the name, type, writability, description
 * and range text of each. Floats are compared with exact equality, so the tables must hold these
 * literal values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "motor_vendors/damiao/damiao_models.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"

namespace motor_vendor_damiao {
namespace {

using Names = std::vector<std::string>;

// The expected rows are listed in catalogue order, and the catalogue is checked against that
// order.
TEST(DamiaoCatalog, RowsInOrderWithLimits) {
  struct Row {
    const char* model;
    float p, v, t;
  };
  constexpr Row kExpected[] = {
      {"3507", 12.566f, 50, 5},    {"4310", 12.5f, 30, 10},   {"4310P", 12.5f, 50, 10},  {"4340", 12.5f, 10, 28},
      {"4340P", 12.5f, 10, 28},    {"6006", 12.5f, 45, 20},   {"8006", 12.5f, 45, 40},   {"8009", 12.5f, 45, 54},
      {"10010L", 12.5f, 25, 200},  {"10010", 12.5f, 20, 200}, {"H3510", 12.5f, 280, 1},  {"G6215", 12.5f, 45, 10},
      {"H6220", 12.5f, 45, 10},    {"JH11", 12.5f, 10, 12},   {"6248P", 12.566f, 20, 120},
  };
  const auto& cat = damiao_catalog();
  EXPECT_EQ(cat.vendor, "damiao");
  // The size is asserted first, so the index loop never reads past either array.
  ASSERT_EQ(cat.models.size(), std::size(kExpected));
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(kExpected[i].model);
    const auto& m = cat.models[i];
    EXPECT_EQ(m.vendor, "damiao");
    EXPECT_EQ(m.model, kExpected[i].model);
    EXPECT_EQ(m.p_max, kExpected[i].p);
    EXPECT_EQ(m.v_max, kExpected[i].v);
    EXPECT_EQ(m.t_max, kExpected[i].t);
  }
}

// Lookup is exact: case, spaces and the P suffix all count, and a miss returns nullptr.
TEST(DamiaoCatalog, LookupIsExact) {
  const auto& cat = damiao_catalog();
  ASSERT_NE(cat.get("4310"), nullptr);
  EXPECT_EQ(cat.get("4310")->v_max, 30.0f);
  EXPECT_EQ(cat.get("4310P")->v_max, 50.0f);
  for (const char* name : {"4310 ", "4310p", "", " 4310", "h3510"}) EXPECT_EQ(cat.get(name), nullptr) << '"' << name << '"';
}

// A model matches when its position, velocity and torque limits each lie within tol of the query.
// NaN in a limit or in tol matches nothing, and a negative tol rejects even an exact hit, so tol 0
// means equality. For example, 12.45, 45.1 and 39.9 at tol 0.2 reach only 8006 (12.5, 45, 40).
TEST(DamiaoCatalog, MatchModelsByLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float p, v, t, tol;
    Names expected;
  };
  const Case cases[] = {
      {12.5f, 10, 28, 0, {"4340", "4340P"}},
      {12.5f, 45, 10, 0.01f, {"G6215", "H6220"}},
      {12.566f, 50, 5, 0, {"3507"}},
      {12.5f, 50, 5, 0.05f, {}},  // |12.566 - 12.5| is above 0.05
      {12.5f, 50, 5, 0.1f, {"3507"}},
      {12.5f, 30, 10, 0, {"4310"}},
      {12.45f, 45.1f, 39.9f, 0.2f, {"8006"}},
      {12.5f, 45, 10, nan, {}},
      {nan, 45, 10, 1000, {}},
      {12.5f, 30, 10, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << " " << c.v << " " << c.t << " tol " << c.tol);
    EXPECT_EQ(match_models_by_limits(c.p, c.v, c.t, c.tol), c.expected);
  }
  // A wide tolerance keeps catalogue order, not closeness.
  const Names all = match_models_by_limits(12.5f, 100, 100, 1000);
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all.front(), "3507");
  EXPECT_EQ(all.back(), "6248P");
}

// rid, name, type, writable: every row of the table, and nothing else.
TEST(DamiaoRegisters, TableRows) {
  struct Row {
    int rid;
    const char* name;
    char type;  // 'f' or 'u'
    bool writable;
  };
  constexpr Row kRows[] = {
      {0, "UV_Value", 'f', true},   {1, "KT_Value", 'f', true},  {2, "OT_Value", 'f', true},  {3, "OC_Value", 'f', true},
      {4, "ACC", 'f', true},        {5, "DEC", 'f', true},       {6, "MAX_SPD", 'f', true},   {7, "MST_ID", 'u', true},
      {8, "ESC_ID", 'u', true},     {9, "TIMEOUT", 'u', true},   {10, "CTRL_MODE", 'u', true}, {11, "Damp", 'f', false},
      {12, "Inertia", 'f', false},  {13, "hw_ver", 'u', false},  {14, "sw_ver", 'u', false},  {15, "SN", 'u', false},
      {16, "NPP", 'u', false},      {17, "Rs", 'f', false},      {18, "Ls", 'f', false},      {19, "Flux", 'f', false},
      {20, "Gr", 'f', false},       {21, "PMAX", 'f', true},     {22, "VMAX", 'f', true},     {23, "TMAX", 'f', true},
      {24, "I_BW", 'f', true},      {25, "KP_ASR", 'f', true},   {26, "KI_ASR", 'f', true},   {27, "KP_APR", 'f', true},
      {28, "KI_APR", 'f', true},    {29, "OV_Value", 'f', true}, {30, "GREF", 'f', true},     {31, "Deta", 'f', true},
      {32, "V_BW", 'f', true},      {33, "IQ_c1", 'f', true},    {34, "VL_c1", 'f', true},    {35, "can_br", 'u', true},
      {36, "sub_ver", 'u', false},  {50, "u_off", 'f', false},   {51, "v_off", 'f', false},   {52, "k1", 'f', false},
      {53, "k2", 'f', false},       {54, "m_off", 'f', false},   {55, "dir", 'f', false},     {56, "m_off", 'f', false},
      {59, "Imax", 'f', false},     {60, "VBus", 'f', false},    {61, "Tpcb", 'f', false},    {62, "Tmtr", 'f', false},
      {63, "Iu_off", 'f', false},   {64, "Iv_off", 'f', false},  {65, "Iw_off", 'f', false},  {80, "p_m", 'f', false},
      {81, "xout", 'f', false},
  };
  static_assert(std::size(kRows) == 53);
  std::size_t seen = 0;
  // The counter is an int so the loop can end after 255; a uint8_t counter would wrap back to 0.
  for (int rid = 0; rid <= 255; ++rid) {
    const RegisterInfo* info = register_info(static_cast<uint8_t>(rid));
    const Row* want = nullptr;
    // This is a linear scan of the expected rows; when no row has this rid, the table must have no
    // entry for it.
    for (const auto& r : kRows)
      if (r.rid == rid) want = &r;
    SCOPED_TRACE(rid);
    if (!want) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    ++seen;
    EXPECT_EQ(info->rid, rid);
    EXPECT_EQ(info->name, want->name);
    EXPECT_EQ(info->value_type, want->type == 'u' ? RegisterType::U32 : RegisterType::F32);
    EXPECT_EQ(info->writable, want->writable);
    // Every row must carry some description, Reserved ones included.
    EXPECT_FALSE(info->description.empty());
  }
  EXPECT_EQ(seen, 53u);
}

// Range strings are stored as plain text, including the "/", "TBD" and empty forms, rather than
// parsed into bounds.
TEST(DamiaoRegisters, DescriptionsAndRanges) {
  struct Case {
    uint8_t rid;
    const char* description;
    const char* range;
  };
  constexpr Case cases[] = {
      {0, "Under-voltage protection value", "(10.0, 3.4E38]"},
      {5, "Deceleration", "[-3.4E38, 0.0)"},
      {7, "Feedback ID", "[0, 0x7FF]"},
      {9, "Timeout alarm time", "[0, 2^32-1]"},
      {13, "Reserved", "/"},
      {29, "Overvoltage protection value", "TBD"},
      {54, "Angle offset", ""},
      {56, "Motor side angle offset", ""},
      {81, "Output shaft position", ""},
  };
  for (const auto& c : cases) {
    const RegisterInfo* info = register_info(c.rid);
    ASSERT_NE(info, nullptr) << int(c.rid);
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->range, c.range);
  }
}

}  // namespace
}  // namespace motor_vendor_damiao
