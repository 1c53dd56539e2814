/*
 * Opens a CAN FD controller, adds HexFellow drives to it, and talks to nodes directly while none
 * has been added. scan_ids first calls begin_scan, which checks the range, refuses once any motor
 * exists and broadcasts one NMT start; then it calls probe_node for each node in order. probe_node
 * makes four sdo_read_direct calls and keeps the node if any of them answered. sdo_read_direct
 * sends an upload request and takes frames off the bus itself, so it needs no polling thread
 * competing for the same replies.
 */
#include "motor_vendors/hexfellow/hexfellow_controller.hpp"

#include <utility>

#include "motor_core/deadline.hpp"
#include "motor_core/op_scope.hpp"

namespace motor_vendor_hexfellow {

using motor_core::fail;
using motor_core::MotorError;
using namespace std::chrono_literals;

Result<std::shared_ptr<HexfellowController>> HexfellowController::new_socketcanfd(const std::string& channel) {
  return motor_core::make_controller<HexfellowController>(motor_core::open_socketcanfd(channel));
}

Result<std::shared_ptr<HexfellowMotor>> HexfellowController::add_motor(uint16_t motor_id, uint16_t feedback_id,
                                                                       const std::string& model) {
  return add_motor_with(motor_id, [&](CanBusPtr bus) {
    return HexfellowMotor::create(motor_id, feedback_id, model, std::move(bus));
  });
}

Result<std::vector<HexfellowScanHit>> HexfellowController::scan_ids(uint16_t first, uint16_t last,
                                                                    std::chrono::nanoseconds timeout) {
  // A bad range, an existing motor or a failed NMT send fails the whole scan before any node is
  // probed.
  if (auto begun = begin_scan(first, last); !begun) return fail(begun.error());
  std::vector<HexfellowScanHit> hits;
  // A stopped op scope (its client gone) ends the scan at the next node.
  for (uint16_t node = first; node <= last && !motor_core::op_stopped(); ++node)
    if (auto hit = probe_node(node, timeout)) hits.push_back(*hit);
  return hits;
}

motor_core::Status HexfellowController::begin_scan(uint16_t first, uint16_t last) {
  // Both ends are inclusive and must lie in 1..127: 1..127 passes, while 0..5 and 5..3 fail.
  if (first < kMinNodeId || first > kMaxNodeId || last < kMinNodeId || last > kMaxNodeId || first > last)
    return fail(MotorError::invalid_argument("invalid scan range, expected 1..=127 and start<=end"));
  auto count = motor_count();
  if (!count) return fail(count.error());
  if (*count != 0)
    return fail(MotorError::invalid_argument("scan_ids should run before add_motor (to avoid polling interception)"));
  // Node 0 addresses every node, so this one frame starts the whole bus, including nodes outside
  // first..last.
  return core().bus()->send(encode_nmt_start(0));
}

std::optional<HexfellowScanHit> HexfellowController::probe_node(uint16_t node, std::chrono::nanoseconds timeout) {
  auto read = [&](uint16_t index, uint8_t sub) -> std::optional<uint32_t> {
    auto v = sdo_read_direct(node, index, sub, timeout);
    return v ? std::optional<uint32_t>(*v) : std::nullopt;
  };
  // Each value starts empty, and a read that times out, aborts or meets a bus error leaves it
  // empty.
  HexfellowScanHit hit{node, {}, {}, {}, {}};
  hit.sw_ver = read(kIdentity, 3);
  hit.peak_torque_raw = read(kPeakTorque, 0);
  hit.kp_kd_factor_raw = read(kMitObject, 7);
  hit.dev_type = read(kDeviceType, 0);
  // The node is dropped only when all four reads failed; one answer is enough to list it.
  if (!hit.sw_ver && !hit.peak_torque_raw && !hit.kp_kd_factor_raw && !hit.dev_type) return std::nullopt;
  return hit;
}

Result<uint32_t> HexfellowController::sdo_read_direct(uint16_t node, uint16_t index, uint8_t sub,
                                                      std::chrono::nanoseconds timeout) {
  const auto& bus = core().bus();
  if (auto r = bus->send(encode_sdo_request(node, encode_sdo_upload(index, sub))); !r) return fail(r.error());
  const auto deadline = motor_core::op_deadline(motor_core::deadline_after(timeout));
  for (;;) {
    // A reply that never comes and a stopped op scope both end as a timeout naming the node and
    // object.
    if (std::chrono::steady_clock::now() >= deadline || motor_core::op_stopped())
      return fail(MotorError::timeout(scan_timeout_text(node, index, sub)));
    // Short 2 ms receives keep the deadline and stop checks frequent; an empty receive only loops.
    auto got = bus->recv(2ms);
    if (!got) return fail(got.error());
    if (!*got) continue;
    const motor_core::CanFrame& f = **got;
    // Only a standard frame from the node's SDO server is a reply; an extended frame that happens
    // to carry the same number belongs to another protocol on the bus.
    if (f.is_extended || f.arbitration_id != kSdoReplyBase + node || f.dlc < 8) continue;
    // A reply about another object, such as a late answer to an earlier read, is skipped.
    if (!sdo_reply_matches(f.data, index, sub)) continue;
    const uint8_t command = sdo_command(f.data);
    if (is_upload_reply(command)) return sdo_value(f.data);
    // Any other command byte in a matching reply, a download acknowledgement for instance, is
    // ignored and the wait goes on.
    if (command == kSdoAbort) return fail(MotorError::protocol(scan_abort_text(node, index, sub, sdo_value(f.data))));
  }
}

}  // namespace motor_vendor_hexfellow
