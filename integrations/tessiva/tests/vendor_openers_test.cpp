// One opener per vendor, two sets of texts: the session's (with "open bus failed: " before a
// driver error) and the bus tools' (without it). Refusals are decided before any bus is opened;
// this machine has no SocketCAN, so a permitted transport fails at the driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::vendors {
namespace {

Target target() { return Target{Vendor::Damiao, Transport::Auto, "nocan7", "/nonexistent/tty", 921600, "x", 1, 0x11}; }

// The error text of an opener, or "<opened>".
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<opened>") : r.error();
}

std::string open(Vendor v, Transport t, OpenFor who) {
  switch (v) {
    case Vendor::Damiao: return error_of(damiao::open_controller(target(), t, who));
    case Vendor::Hexfellow: return error_of(hexfellow::open_controller(target(), t, who));
    case Vendor::Hightorque: return error_of(hightorque::open_bus(target(), t, who));
    case Vendor::MyActuator: return error_of(myactuator::open_controller(target(), t, who));
    case Vendor::Robstride: return error_of(robstride::open_controller(target(), t, who));
  }
  std::abort();  // not a Vendor
}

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
