// The MyActuator verification: the firmware date.
#include "tessiva/vendors/myactuator/tools.hpp"

#include <string>
#include <utility>

#include "tessiva/scan/tool_bus.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "motor_vendors/myactuator/myactuator_protocol.hpp"

namespace tessiva::vendors::myactuator {

// Derives the reply ID from motor_id and feedback_id, opens a tool controller and lets
// ask_tool_motor run a firmware-date request and wait on that motor. Any error from the open, the
// request or the wait becomes a failure, so a success always reports ok true, unlike HighTorque's
// verification.
OpResult verify_myactuator(const Json&, const Target& target, const scan::VerifyArgs& a) {
  const std::uint16_t feedback = motor_vendor_myactuator::reply_id(a.motor_id, a.feedback_id);
  auto version = scan::ask_tool_motor(open_controller(target, a.transport, vendors::OpenFor::Tool), a.motor_id,
                                      feedback, target.model,
                                      [&](motor_vendor_myactuator::MyActuatorMotor& motor) -> motor_core::Result<std::uint32_t> {
                                        // A failed request returns its error without waiting for a
                                        // reply.
                                        if (auto s = motor.request_version_date(); !s) return std::unexpected(s.error());
                                        return motor.await_version_date(a.timeout);
                                      });
  if (!version) return Failure(std::move(version.error()));
  return Json{{"vendor", "myactuator"},
              {"transport", transport_name(a.transport)},
              {"motor_id", a.motor_id},
              {"feedback_id", feedback},
              {"version", *version},
              {"ok", true}};
}

}  // namespace tessiva::vendors::myactuator
