// The HexFellow scan: the drive's own reads of each node ID, after one start of every node.
#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/scan/range_scan.hpp"
#include "tessiva/vendors/hexfellow/tools.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"

namespace tessiva::vendors::hexfellow {
namespace {

using motor_vendor_hexfellow::HexfellowController;

Json optional_u32(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The driver refuses a range outside its node IDs, once the bus is open.
constexpr scan::RangeScanRules kRules{.vendor = Vendor::Hexfellow, .asked_by_default = {1, 32}, .default_timeout_ms = 200};

scan::Probed probe(HexfellowController& controller, std::uint16_t node, std::chrono::milliseconds timeout) {
  const auto hit = controller.probe_node(node, timeout);
  if (!hit) return std::nullopt;
  return Json{{"node_id", hit->node_id},
              {"sw_ver", optional_u32(hit->sw_ver)},
              {"peak_torque_raw", optional_u32(hit->peak_torque_raw)},
              {"kp_kd_factor_raw", optional_u32(hit->kp_kd_factor_raw)},
              {"dev_type", optional_u32(hit->dev_type)}};
}

}  // namespace

OpResult scan_hexfellow(const scan::ScanArgs& args, const Target& target) {
  auto open = [&](Transport transport, scan::IdRange range) -> std::expected<scan::ToolBus<HexfellowController>, std::string> {
    auto bus = scan::owned(open_controller(target, transport, vendors::OpenFor::Tool));
    if (!bus) return bus;
    if (auto begun = (*bus)->begin_scan(range.first, range.last); !begun) return Failure(begun.error().text());
    return bus;
  };
  return scan::scan_range(args, target, kRules, open, probe);
}

}  // namespace tessiva::vendors::hexfellow
