// The HexFellow vendor controller: a CAN FD bus, its core controller and the drives added to it,
// plus the two operations that talk to nodes before any drive is added (bus scan, direct read).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "motor_vendors/hexfellow/hexfellow_motor.hpp"
#include "motor_core/vendor_controller.hpp"

namespace motor_vendor_hexfellow {

// One node that answered a scan; a value is empty when its read failed.
struct HexfellowScanHit {
  uint16_t node_id = 0;
  std::optional<uint32_t> sw_ver;            // 0x1018:3
  std::optional<uint32_t> peak_torque_raw;   // 0x6076:0
  std::optional<uint32_t> kp_kd_factor_raw;  // 0x2003:7
  std::optional<uint32_t> dev_type;          // 0x1000:0

  bool operator==(const HexfellowScanHit&) const = default;
};

class HexfellowController : public motor_core::VendorController<HexfellowMotor> {
 public:
  // HexFellow drives sit on CAN FD buses only, so this is the one way to open a channel.
  static Result<std::shared_ptr<HexfellowController>> new_socketcanfd(const std::string& channel);
  // Around a bus that is already open (a simulated one in tests).
  using VendorController::VendorController;

  Result<std::shared_ptr<HexfellowMotor>> add_motor(uint16_t motor_id, uint16_t feedback_id, const std::string& model);

  // Reads 0x1018:3, 0x6076:0, 0x2003:7 and 0x1000:0 of every node in first..last (within 1..127)
  // and lists the nodes that answered at least one of them, in node order. Must run before any
  // motor is added: the polling thread would otherwise take the replies off the bus.
  Result<std::vector<HexfellowScanHit>> scan_ids(uint16_t first, uint16_t last, std::chrono::nanoseconds timeout);
  // scan_ids in its two steps, for a caller that walks the nodes itself: begin_scan refuses what
  // scan_ids refuses and starts every node; probe_node reads one node's four objects, a hit when
  // any of them answered.
  motor_core::Status begin_scan(uint16_t first, uint16_t last);
  std::optional<HexfellowScanHit> probe_node(uint16_t node, std::chrono::nanoseconds timeout);
  // One SDO read that receives the reply on the caller's thread, for use while no polling runs.
  Result<uint32_t> sdo_read_direct(uint16_t node, uint16_t index, uint8_t sub, std::chrono::nanoseconds timeout);
};

}  // namespace motor_vendor_hexfellow
