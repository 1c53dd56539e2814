// What the tests that run every vendor take of HexFellow (every_vendor.hpp).
#include "tessiva_tests/every_vendor.hpp"
#include "tessiva_tests/vendors/hexfellow.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"

namespace tessiva_tests::hexfellow {

// This entry has the same shape as the other vendors' entries. Its capabilities list only auto and
// socketcanfd as transports, and an empty vendor-native op list.
constinit const VendorUnderTest kUnderTest{
    .rig = []() -> std::unique_ptr<ops_test::Rig> { return std::make_unique<ops_test::HexfellowRig>(); },
    .open_error = [](const tessiva::Target& target, tessiva::Transport transport, tessiva::vendors::OpenFor who) {
      // Only the opening of a controller is exercised here, and its outcome goes through
      // error_or_opened.
      return error_or_opened(tessiva::vendors::hexfellow::open_controller(target, transport, who));
    },
    .capabilities =
        R"("hexfellow":{"modes":["mit","pos_vel"],"ops_unified":["scan","enable","disable","stop","state_once",)"
        R"("status","verify"],"ops_vendor_native":[],"transports":["auto","socketcanfd"]})",
};

}  // namespace tessiva_tests::hexfellow
