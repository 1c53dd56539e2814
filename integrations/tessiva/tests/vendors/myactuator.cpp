// What the tests that run every vendor take of MyActuator (every_vendor.hpp).
#include "tessiva_tests/every_vendor.hpp"
#include "tessiva_tests/vendors/myactuator.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"

namespace tessiva_tests::myactuator {

// The capabilities list pos_vel and vel as modes, without mit. The vendor-native ops are status,
// version and mode-query, and the rig factory builds a fresh MyActuatorRig per call.
constinit const VendorUnderTest kUnderTest{
    .rig = []() -> std::unique_ptr<ops_test::Rig> { return std::make_unique<ops_test::MyActuatorRig>(); },
    .open_error = [](const tessiva::Target& target, tessiva::Transport transport, tessiva::vendors::OpenFor who) {
      // The opening's outcome goes through error_or_opened, as it does for the other vendors.
      return error_or_opened(tessiva::vendors::myactuator::open_controller(target, transport, who));
    },
    .capabilities =
        R"("myactuator":{"modes":["pos_vel","vel"],"ops_unified":["scan","enable","disable","stop","state_once",)"
        R"("status","verify"],"ops_vendor_native":["status","version","mode-query"],"transports":["auto",)"
        R"("socketcan","socketcanfd"]})",
};

}  // namespace tessiva_tests::myactuator
