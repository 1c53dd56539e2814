// The MyActuator verification: the firmware date.
#include "tessiva/vendors/myactuator/tools.hpp"

#include <string>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "motor_vendors/myactuator/myactuator_protocol.hpp"

namespace tessiva::vendors::myactuator {
namespace {

using vendors::OpenFor;

std::string tname(Transport t) { return std::string(transport_name(t)); }

}  // namespace

OpResult verify_myactuator(const Json&, const Target& target, const scan::VerifyArgs& a) {
  const std::uint16_t feedback = motor_vendor_myactuator::reply_id(a.motor_id, a.feedback_id);
  auto controller = open_controller(target, a.transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(a.motor_id, feedback, target.model);
  motor_core::Result<std::uint32_t> version = std::unexpected(motor_core::MotorError::io(""));
  if (!motor) {
    version = std::unexpected(motor.error());
  } else if (auto s = (*motor)->request_version_date(); !s) {
    version = std::unexpected(s.error());
  } else {
    version = (*motor)->await_version_date(a.timeout);
  }
  (void)(*controller)->close_bus();
  if (!version) return Failure(version.error().text());
  return Json{{"vendor", "myactuator"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"feedback_id", feedback},
              {"version", *version},
              {"ok", true}};
}

}  // namespace tessiva::vendors::myactuator
