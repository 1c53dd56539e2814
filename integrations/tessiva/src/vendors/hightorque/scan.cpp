// The HighTorque scan: a status request per ID on the bare bus.
#include <algorithm>
#include <chrono>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/scan/range_scan.hpp"
#include "tessiva/vendors/hightorque/tools.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

namespace tessiva::vendors::hightorque {
namespace {

using namespace std::chrono_literals;
namespace ht = motor_vendor_hightorque;

// The range asked is clamped to the IDs a reply can name; what is left must still run upwards.
std::expected<scan::IdRange, std::string> walked(scan::IdRange asked) {
  // Each end is clamped on its own, so asked {0, 200} walks kMinMotorId..kMaxMotorId.
  const scan::IdRange range{std::clamp(asked.first, ht::kMinMotorId, ht::kMaxMotorId),
                            std::clamp(asked.last, ht::kMinMotorId, ht::kMaxMotorId)};
  // Clamping keeps the order of the two ends, so this fails only when the asked start was already
  // above the asked end.
  if (range.first > range.last) return Failure(std::string("invalid scan range after clamp (start_id > end_id)"));
  return range;
}

// Used where the request leaves fields out: IDs 1 to 32, an 80 ms wait per ID, and a 2 ms pause
// handed to scan_range.
constexpr scan::RangeScanRules kRules{
    .vendor = Vendor::Hightorque, .asked_by_default = {1, 32}, .default_timeout_ms = 80, .walked = walked, .pause = 2ms};

// One ID: a status request, then a wait for that ID's reply. No reply gives nullopt (nothing at
// this ID); a send or read error is a failure. Only raw codes are reported.
scan::Probed probe(motor_core::CanBus& bus, std::uint16_t id, std::chrono::milliseconds timeout) {
  if (auto s = bus.send(ht::encode_status_request(id)); !s) return Failure(s.error().text());
  auto status = wait_status(bus, id, timeout);
  if (!status) return Failure(status.error());
  if (!*status) return std::nullopt;
  return Json{{"motor_id", (*status)->motor_id},
              {"pos_raw", (*status)->pos_raw},
              {"vel_raw", (*status)->vel_raw},
              {"tqe_raw", (*status)->tqe_raw}};
}

}  // namespace

// Each scan opens its own tool bus through open_bus, ignoring the ID range; scan_range walks the
// range and calls probe for each ID.
OpResult scan_hightorque(const scan::ScanArgs& args, const Target& target) {
  auto open = [&](Transport transport, scan::IdRange) {
    return scan::owned(open_bus(target, transport, vendors::OpenFor::Tool));
  };
  return scan::scan_range(args, target, kRules, open, probe);
}

}  // namespace tessiva::vendors::hightorque
