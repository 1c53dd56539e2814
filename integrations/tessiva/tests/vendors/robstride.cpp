// What the tests that run every vendor take of RobStride (every_vendor.hpp).
#include "tessiva_tests/every_vendor.hpp"
#include "tessiva_tests/vendors/robstride.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"

namespace tessiva_tests::robstride {

// The capabilities list mit, pos_vel and vel as modes, set_id among the unified ops, and four
// vendor-native ops including set_active_report. The transports are auto, socketcan and
// socketcanfd.
constinit const VendorUnderTest kUnderTest{
    .rig = []() -> std::unique_ptr<ops_test::Rig> { return std::make_unique<ops_test::RobstrideRig>(); },
    .open_error = [](const tessiva::Target& target, tessiva::Transport transport, tessiva::vendors::OpenFor who) {
      // Opens a controller with the target, transport and caller, and passes the outcome to
      // error_or_opened.
      return error_or_opened(tessiva::vendors::robstride::open_controller(target, transport, who));
    },
    .capabilities =
        R"("robstride":{"modes":["mit","pos_vel","vel"],"ops_unified":["scan","set_id","enable","disable",)"
        R"("stop","state_once","status","verify"],"ops_vendor_native":["robstride_ping","robstride_read_param",)"
        R"("robstride_write_param","set_active_report"],"transports":["auto","socketcan","socketcanfd"]})",
};

}  // namespace tessiva_tests::robstride
