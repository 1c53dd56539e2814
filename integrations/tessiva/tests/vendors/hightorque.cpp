// What the tests that run every vendor take of HighTorque (every_vendor.hpp).
#include "tessiva_tests/every_vendor.hpp"
#include "tessiva_tests/vendors/hightorque.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"

namespace tessiva_tests::hightorque {

// The capabilities name a single vendor-native op, read. There is no enable, disable or set_id
// among the unified ops, and the transports are auto and socketcan.
constinit const VendorUnderTest kUnderTest{
    .rig = []() -> std::unique_ptr<ops_test::Rig> { return std::make_unique<ops_test::HightorqueRig>(); },
    .open_error = [](const tessiva::Target& target, tessiva::Transport transport, tessiva::vendors::OpenFor who) {
      // Unlike the other vendors, which call open_controller, this opens the bus through open_bus
      // from the frames header, with the same three arguments.
      return error_or_opened(tessiva::vendors::hightorque::open_bus(target, transport, who));
    },
    .capabilities =
        R"("hightorque":{"modes":["mit","pos_vel","vel","force_pos"],"ops_unified":["scan","stop","state_once",)"
        R"("status","verify"],"ops_vendor_native":["read"],"transports":["auto","socketcan"]})",
};

}  // namespace tessiva_tests::hightorque
