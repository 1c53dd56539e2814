// The text the assertions compare frames by: a change to it would make every frame assertion of
// every test read differently, so its form is held here, blanks and padding included.
#include <gtest/gtest.h>

#include <string_view>

#include "test_support/sim_bus.hpp"

namespace test_support {
namespace {

CanFrame with_dlc(CanFrame f, uint8_t dlc) {
  f.dlc = dlc;
  return f;
}

struct DescribeCase {
  CanFrame frame;
  std::string_view text;
};

TEST(Describe, IdentifierThenTheCarriedBytesWithOneBlankBetween) {
  const DescribeCase cases[] = {
      {std_frame(0x201, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), "201#11 22 33 44 55 66 77 88"},
      {std_frame(0x001, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}), "001#FF FF FF FF FF FF FF FC"},
      {std_frame(0x7FF, {0x0A}), "7FF#0A"},
      {std_frame(0x201, {}), "201#"},
      {ext_frame(0x1000FD01, {0x05, 0x70, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00}), "x1000FD01#05 70 00 00 FE 00 00 00"},
      {ext_frame(0x8001, {0x17, 0x01}), "x00008001#17 01"},
      {ext_frame(0x1FFFFFFF, {}), "x1FFFFFFF#"},
      // Only the bytes the dlc counts, whatever the rest of the array holds.
      {with_dlc(std_frame(0x141, {0xA1, 0xB2, 0xC3, 0xD4}), 2), "141#A1 B2"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.frame), c.text);
}

}  // namespace
}  // namespace test_support
