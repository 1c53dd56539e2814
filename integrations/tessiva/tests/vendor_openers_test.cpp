// One opener per vendor, two sets of texts: the session's (with "open bus failed: " before a
// driver error) and the bus tools' (without it). Refusals are decided before any bus is opened;
// this machine has no SocketCAN, so a permitted transport fails at the driver.
#include <gtest/gtest.h>

#include <string>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva_tests/every_vendor.hpp"

namespace tessiva::vendors {
namespace {

Target target() { return Target{Vendor::Damiao, Transport::Auto, "nocan7", "/nonexistent/tty", 921600, "x", 1, 0x11}; }

// The error text of the vendor's opener, or "<opened>".
std::string open(Vendor v, Transport t, OpenFor who) { return tessiva_tests::under_test(v).open_error(target(), t, who); }

TEST(VendorOpeners, RefusedTransportsPerCaller) {
  struct Case {
    Vendor vendor;
    Transport transport;
    const char* session;
    const char* tool;
  };
  const Case cases[] = {
      {Vendor::Robstride, Transport::DmSerial, "open bus failed: dm-serial transport is damiao-only",
       "transport dm-serial is damiao-only"},
      {Vendor::MyActuator, Transport::DmSerial, "open bus failed: dm-serial transport is damiao-only",
       "transport dm-serial is damiao-only"},
      {Vendor::Hightorque, Transport::DmSerial, "dm-serial transport is damiao-only",
       "transport dm-serial is damiao-only"},
      {Vendor::Hightorque, Transport::SocketCanFd, "hightorque currently uses standard CAN transport only",
       "hightorque currently uses standard CAN transport only"},
      {Vendor::Hexfellow, Transport::SocketCan, "hexfellow requires transport socketcanfd (or auto)",
       "hexfellow requires transport socketcanfd (or auto)"},
      {Vendor::Hexfellow, Transport::DmSerial, "hexfellow requires transport socketcanfd (or auto)",
       "transport dm-serial is damiao-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vendor_name(c.vendor)) + " on " + std::string(transport_name(c.transport)));
    EXPECT_EQ(open(c.vendor, c.transport, OpenFor::Session), c.session);
    EXPECT_EQ(open(c.vendor, c.transport, OpenFor::Tool), c.tool);
  }
}

TEST(VendorOpeners, DriverErrorsCarryTheSessionPrefixOnly) {
  const std::string prefix = "open bus failed: ";
  for (Vendor v : kAllVendors) {
    SCOPED_TRACE(std::string(vendor_name(v)));
    const std::string tool = open(v, Transport::Auto, OpenFor::Tool);
    const std::string session = open(v, Transport::Auto, OpenFor::Session);
    ASSERT_NE(tool, "<opened>");
    EXPECT_FALSE(tool.starts_with(prefix)) << tool;
    EXPECT_EQ(session, prefix + tool);
  }
}

}  // namespace
}  // namespace tessiva::vendors
