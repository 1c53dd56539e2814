// What the tests that run every vendor take of Damiao (every_vendor.hpp).
#include "tessiva_tests/every_vendor.hpp"
#include "tessiva_tests/vendors/damiao.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"

namespace tessiva_tests::damiao {

// Bundles what the shared vendor tests need: a factory that builds a fresh DamiaoRig on each call,
// an opener, and the capabilities text. That text is a JSON member keyed "damiao" with no
// enclosing braces. constinit requires constant initialization, which works because the lambdas
// capture nothing.
constinit const VendorUnderTest kUnderTest{
    .rig = []() -> std::unique_ptr<ops_test::Rig> { return std::make_unique<ops_test::DamiaoRig>(); },
    .open_error = [](const tessiva::Target& target, tessiva::Transport transport, tessiva::vendors::OpenFor who) {
      // Opens a controller for the given target, transport and caller, and passes the outcome to
      // error_or_opened.
      return error_or_opened(tessiva::vendors::damiao::open_controller(target, transport, who));
    },
    .capabilities =
        R"("damiao":{"modes":["mit","pos_vel","vel","force_pos"],"ops_unified":["scan","set_id","enable",)"
        R"("disable","stop","state_once","status","verify"],"ops_vendor_native":["write_register_u32",)"
        R"("write_register_f32","get_register_u32","get_register_f32","damiao_state_many"],"transports":["auto",)"
        R"("socketcan","socketcanfd","dm-serial"]})",
};

}  // namespace tessiva_tests::damiao
