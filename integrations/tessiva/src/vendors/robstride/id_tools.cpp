// The RobStride ID tools: a new device ID set through the motor; a verification pings it.
#include "tessiva/vendors/robstride/tools.hpp"

#include <string>
#include <utility>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/tool_bus.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "motor_vendors/robstride/robstride_protocol.hpp"

namespace tessiva::vendors::robstride {
namespace {

using vendors::OpenFor;

// The caller's text must end with "got " because the number is appended with no separator, giving
// for example "robstride old_motor_id must be 1..255, got 0".
std::string range_error(std::string_view what, std::uint16_t value) {
  return "robstride " + std::string(what) + std::to_string(value);
}

bool is_motor_id(std::uint16_t id) {
  return id >= motor_vendor_robstride::kMinMotorId && id <= motor_vendor_robstride::kMaxMotorId;
}
// Only an upper bound is checked, because the value is unsigned and so 0 is always accepted.
bool is_host_id(std::uint16_t id) { return id <= motor_vendor_robstride::kMaxHostId; }

// The check behind "verify", also run by set_id on the ID it has just given.
OpResult verify_robstride_ids(const Target& target, const scan::VerifyArgs& a);

}  // namespace

// Each ID falls back to the target's value when absent. new_motor_id falls back to the old ID, so
// leaving it out rewrites the motor's current ID. All three fields are parsed before any range
// check.
OpResult set_id_robstride(const Json& msg, const Target& target, Transport transport) {
  auto old_motor_id = protocol::strict_id_or(msg, "old_motor_id", target.motor_id);
  if (!old_motor_id) return Failure(std::move(old_motor_id.error()));
  auto feedback_id = protocol::strict_id_or(msg, "feedback_id", target.feedback_id);
  if (!feedback_id) return Failure(std::move(feedback_id.error()));
  auto new_motor_id = protocol::strict_id_or(msg, "new_motor_id", *old_motor_id);
  if (!new_motor_id) return Failure(std::move(new_motor_id.error()));
  const std::uint16_t old_motor = *old_motor_id;
  const std::uint16_t feedback = *feedback_id;
  const std::uint16_t new_motor = *new_motor_id;
  if (!is_motor_id(old_motor)) return Failure(range_error("old_motor_id must be 1..255, got ", old_motor));
  if (!is_host_id(feedback)) return Failure(range_error("feedback_id/host_id must be 0..255, got ", feedback));
  if (!is_motor_id(new_motor)) return Failure(range_error("new_motor_id must be 1..255, got ", new_motor));
  // verify defaults to true. timeout_ms is used only by the verification ping, not by the set
  // command.
  const bool verify = protocol::bool_or(msg, "verify", true);
  const std::uint64_t timeout_ms = protocol::scan_wait_ms(msg, "timeout_ms", scan::kIdToolDefaultTimeoutMs);

  // The set command is addressed to the old ID under the given feedback ID, on a controller opened
  // for tool use.
  auto set = scan::ask_tool_motor(open_controller(target, transport, OpenFor::Tool), old_motor, feedback, target.model,
                                  [&](motor_vendor_robstride::RobstrideMotor& motor) {
                                    return motor.set_device_id(static_cast<std::uint8_t>(new_motor));
                                  });
  // If the set fails, the function returns here and no verification is attempted.
  if (!set) return Failure(std::move(set.error()));

  Json result{{"vendor", "robstride"},
              {"transport", transport_name(transport)},
              {"old_motor_id", old_motor},
              {"new_motor_id", new_motor},
              {"feedback_id", feedback}};
  // The verification opens its own controller and pings the new ID with the same transport and
  // feedback ID.
  return scan::with_verification(std::move(result), verify, [&] {
    return verify_robstride_ids(target, scan::VerifyArgs{transport, new_motor, feedback, protocol::millis(timeout_ms)});
  });
}

// The request body is ignored; every input comes from the already-built VerifyArgs.
OpResult verify_robstride(const Json&, const Target& target, const scan::VerifyArgs& a) {
  return verify_robstride_ids(target, a);
}

namespace {

OpResult verify_robstride_ids(const Target& target, const scan::VerifyArgs& a) {
  // The range checks are repeated here because the verify op reaches this function without passing
  // through set_id_robstride's checks.
  if (!is_motor_id(a.motor_id)) return Failure(range_error("motor_id must be 1..255, got ", a.motor_id));
  if (!is_host_id(a.feedback_id)) return Failure(range_error("feedback_id/host_id must be 0..255, got ", a.feedback_id));
  auto reply = scan::ask_tool_motor(open_controller(target, a.transport, OpenFor::Tool), a.motor_id, a.feedback_id,
                                    target.model, [&](motor_vendor_robstride::RobstrideMotor& motor) {
                                      return motor.ping(a.timeout);
                                    });
  if (!reply) return Failure(std::move(reply.error()));
  // A reply from any responder still gives a result. "ok" is true only when the reported device_id
  // equals the ID that was pinged.
  return Json{{"vendor", "robstride"},
              {"transport", transport_name(a.transport)},
              {"motor_id", a.motor_id},
              {"feedback_id", a.feedback_id},
              {"device_id", reply->device_id},
              {"responder_id", reply->responder_id},
              {"ok", reply->device_id == a.motor_id}};
}

}  // namespace

}  // namespace tessiva::vendors::robstride
