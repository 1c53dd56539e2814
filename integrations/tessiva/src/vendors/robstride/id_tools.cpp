// The RobStride ID tools: a new device ID set through the motor; a verification pings it.
#include "tessiva/vendors/robstride/tools.hpp"

#include <string>
#include <thread>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "motor_vendors/robstride/robstride_protocol.hpp"

namespace tessiva::vendors::robstride {
namespace {

using vendors::OpenFor;

std::string tname(Transport t) { return std::string(transport_name(t)); }

std::string range_error(std::string_view what, std::uint16_t value) {
  return "robstride " + std::string(what) + std::to_string(value);
}

bool is_motor_id(std::uint16_t id) {
  return id >= motor_vendor_robstride::kMinMotorId && id <= motor_vendor_robstride::kMaxMotorId;
}
bool is_host_id(std::uint16_t id) { return id <= motor_vendor_robstride::kMaxHostId; }

// The check behind "verify", also run by set_id on the ID it has just given.
OpResult verify_robstride_ids(const Target& target, const scan::VerifyArgs& a);

}  // namespace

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
  const bool verify = protocol::bool_or(msg, "verify", true);
  const std::uint64_t timeout_ms = protocol::scan_wait_ms(msg, "timeout_ms", scan::kIdToolDefaultTimeoutMs);

  auto controller = open_controller(target, transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(old_motor, feedback, target.model);
  if (!motor) return Failure(motor.error().text());
  if (auto s = (*motor)->set_device_id(static_cast<std::uint8_t>(new_motor)); !s) return Failure(s.error().text());
  (void)(*controller)->close_bus();
  controller->reset();

  Json result{{"vendor", "robstride"},
              {"transport", tname(transport)},
              {"old_motor_id", old_motor},
              {"new_motor_id", new_motor},
              {"feedback_id", feedback}};
  if (verify) {
    std::this_thread::sleep_for(scan::kPauseBeforeVerify);
    auto checked = verify_robstride_ids(target, scan::VerifyArgs{transport, new_motor, feedback, protocol::millis(timeout_ms)});
    if (!checked) return Failure(checked.error());
    result["verify"] = std::move(*checked);
  }
  return result;
}

OpResult verify_robstride(const Json&, const Target& target, const scan::VerifyArgs& a) {
  return verify_robstride_ids(target, a);
}

namespace {

OpResult verify_robstride_ids(const Target& target, const scan::VerifyArgs& a) {
  if (!is_motor_id(a.motor_id)) return Failure(range_error("motor_id must be 1..255, got ", a.motor_id));
  if (!is_host_id(a.feedback_id)) return Failure(range_error("feedback_id/host_id must be 0..255, got ", a.feedback_id));
  auto controller = open_controller(target, a.transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(a.motor_id, a.feedback_id, target.model);
  if (!motor) {
    (void)(*controller)->close_bus();
    return Failure(motor.error().text());
  }
  auto reply = (*motor)->ping(a.timeout);
  (void)(*controller)->close_bus();
  if (!reply) return Failure(reply.error().text());
  return Json{{"vendor", "robstride"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"feedback_id", a.feedback_id},
              {"device_id", reply->device_id},
              {"responder_id", reply->responder_id},
              {"ok", reply->device_id == a.motor_id}};
}

}  // namespace

}  // namespace tessiva::vendors::robstride
