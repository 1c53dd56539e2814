// The MyActuator scan: a firmware-date request per ID.
#include <algorithm>
#include <chrono>
#include <thread>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/myactuator/tools.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "motor_vendors/myactuator/myactuator_protocol.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::vendors::myactuator {
namespace {

using namespace std::chrono_literals;

}  // namespace

OpResult scan_myactuator(const scan::ScanArgs& args, const Target& target) {
  const auto parsed_transport = args.transport_or(target.transport);
  if (!parsed_transport) return Failure(parsed_transport.error());
  const Transport transport = *parsed_transport;
  using motor_vendor_myactuator::kMaxMotorId;
  using motor_vendor_myactuator::kMinMotorId;
  const std::uint16_t start = args.u16_or("start_id", kMinMotorId);
  const std::uint16_t end = args.u16_or("end_id", kMaxMotorId);
  if (start < kMinMotorId || start > kMaxMotorId || end < start || end == 0)
    return Failure(std::string("invalid scan range: expected start in 1..32 and start<=end"));
  const auto timeout = protocol::millis(args.wait_ms_or("timeout_ms", 100));
  const std::uint16_t last = std::min(end, kMaxMotorId);
  auto controller = open_controller(target, transport, vendors::OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  Json hits = Json::array();
  for (std::uint16_t id = start; id <= last && !motor_core::op_stopped(); ++id) {
    const std::uint16_t feedback = motor_vendor_myactuator::default_reply_id(id);
    auto motor = (*controller)->add_motor(id, feedback, target.model);
    if (!motor) continue;
    (void)(*motor)->request_version_date();
    if (auto version = (*motor)->await_version_date(timeout))
      hits.push_back(Json{{"probe", id}, {"motor_id", id}, {"feedback_id", feedback}, {"version", *version}});
    std::this_thread::sleep_for(3ms);
  }
  (void)(*controller)->close_bus();
  return Json{{"vendor", "myactuator"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},   {"start_id", start},
              {"end_id", last},         {"hits", std::move(hits)}};
}

}  // namespace tessiva::vendors::myactuator
