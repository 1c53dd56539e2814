// The HexFellow verification: the drive's status objects.
#include "tessiva/vendors/hexfellow/tools.hpp"

#include <string>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"

namespace tessiva::vendors::hexfellow {
namespace {

using vendors::OpenFor;

std::string tname(Transport t) { return std::string(transport_name(t)); }

}  // namespace

OpResult verify_hexfellow(const Json&, const Target& target, const scan::VerifyArgs& a) {
  auto controller = open_controller(target, a.transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(a.motor_id, a.feedback_id, target.model);
  if (!motor) {
    (void)(*controller)->close_bus();
    return Failure(motor.error().text());
  }
  auto status = (*motor)->query_status(a.timeout);
  (void)(*controller)->close_bus();
  if (!status) return Failure(status.error().text());
  return Json{{"vendor", "hexfellow"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"statusword", status->statusword},
              {"mode_display", static_cast<std::int8_t>(status->mode_display)},
              {"ok", true}};
}

}  // namespace tessiva::vendors::hexfellow
