// The MyActuator scan: a firmware-date request per ID.
#include <algorithm>
#include <chrono>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/scan/range_scan.hpp"
#include "tessiva/vendors/myactuator/tools.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "motor_vendors/myactuator/myactuator_protocol.hpp"

namespace tessiva::vendors::myactuator {
namespace {

using namespace std::chrono_literals;
using motor_vendor_myactuator::kMaxMotorId;
using motor_vendor_myactuator::kMinMotorId;
using motor_vendor_myactuator::MyActuatorController;

// The range must start at an ID a motor can have; its end is cut to the last such ID.
std::expected<scan::IdRange, std::string> walked(scan::IdRange asked) {
  // The start must lie in kMinMotorId..kMaxMotorId and the end must not be below it: {5, 2} fails,
  // while {3, 100} walks 3 to kMaxMotorId.
  if (asked.first < kMinMotorId || asked.first > kMaxMotorId || asked.last < asked.first || asked.last == 0)
    return Failure(std::string("invalid scan range: expected start in 1..32 and start<=end"));
  // Only the end needs cutting; the start was checked above.
  return scan::IdRange{asked.first, std::min(asked.last, kMaxMotorId)};
}

// Used where the request leaves fields out: the whole ID range, a 100 ms wait per ID, and a 3 ms
// pause handed to scan_range.
constexpr scan::RangeScanRules kRules{.vendor = Vendor::MyActuator,
                                      .asked_by_default = {kMinMotorId, kMaxMotorId},
                                      .default_timeout_ms = 100,
                                      .walked = walked,
                                      .pause = 3ms};

}  // namespace

// The opener makes one tool controller for the scan. Each probe adds its ID's motor to that
// controller with the default reply ID for that ID.
OpResult scan_myactuator(const scan::ScanArgs& args, const Target& target) {
  auto open = [&](Transport transport, scan::IdRange) {
    return scan::owned(open_controller(target, transport, vendors::OpenFor::Tool));
  };
  auto probe = [&](MyActuatorController& controller, std::uint16_t id, std::chrono::milliseconds timeout) -> scan::Probed {
    const std::uint16_t feedback = motor_vendor_myactuator::default_reply_id(id);
    auto motor = controller.add_motor(id, feedback, target.model);
    // A motor that cannot be added counts as nothing at this ID, not as a scan failure.
    if (!motor) return std::nullopt;
    (void)(*motor)->request_version_date();
    auto version = (*motor)->await_version_date(timeout);
    // Any wait error marks the ID empty; unlike HighTorque's probe, no probe error stops the scan.
    if (!version) return std::nullopt;
    // probe and motor_id both carry the scanned ID.
    return Json{{"probe", id}, {"motor_id", id}, {"feedback_id", feedback}, {"version", *version}};
  };
  return scan::scan_range(args, target, kRules, open, probe);
}

}  // namespace tessiva::vendors::myactuator
