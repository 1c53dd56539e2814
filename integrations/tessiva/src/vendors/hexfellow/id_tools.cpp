// The HexFellow verification: the drive's status objects.
#include "tessiva/vendors/hexfellow/tools.hpp"

#include <string>
#include <utility>

#include "tessiva/scan/tool_bus.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"

namespace tessiva::vendors::hexfellow {

// The status is read once on a fresh tool controller, with the session target's model. The reply
// carries no ID to compare, so any answer gives ok true. A failed open or query returns that
// failure's text.
OpResult verify_hexfellow(const Json&, const Target& target, const scan::VerifyArgs& a) {
  auto status = scan::ask_tool_motor(open_controller(target, a.transport, vendors::OpenFor::Tool), a.motor_id,
                                     a.feedback_id, target.model, [&](motor_vendor_hexfellow::HexfellowMotor& motor) {
                                       return motor.query_status(a.timeout);
                                     });
  if (!status) return Failure(std::move(status.error()));
  return Json{{"vendor", "hexfellow"},
              {"transport", transport_name(a.transport)},
              {"motor_id", a.motor_id},
              {"statusword", status->statusword},
              {"mode_display", static_cast<std::int8_t>(status->mode_display)},
              {"ok", true}};
}

}  // namespace tessiva::vendors::hexfellow
