// The HexFellow scan: the drive's own scan of its node IDs.
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/hexfellow/tools.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"

namespace tessiva::vendors::hexfellow {
namespace {

Json optional_u32(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

OpResult scan_hexfellow(const scan::ScanArgs& args, const Target& target) {
  const auto parsed_transport = args.transport_or(target.transport);
  if (!parsed_transport) return Failure(parsed_transport.error());
  const Transport transport = *parsed_transport;
  const std::uint16_t start = args.u16_or("start_id", 1);
  const std::uint16_t end = args.u16_or("end_id", 32);
  const auto timeout = protocol::millis(args.wait_ms_or("timeout_ms", 200));
  auto controller = open_controller(target, transport, vendors::OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto found = (*controller)->scan_ids(start, end, timeout);
  if (!found) return Failure(found.error().text());
  Json hits = Json::array();
  for (const auto& h : *found)
    hits.push_back(Json{{"node_id", h.node_id},
                        {"sw_ver", optional_u32(h.sw_ver)},
                        {"peak_torque_raw", optional_u32(h.peak_torque_raw)},
                        {"kp_kd_factor_raw", optional_u32(h.kp_kd_factor_raw)},
                        {"dev_type", optional_u32(h.dev_type)}});
  (void)(*controller)->close_bus();
  return Json{{"vendor", "hexfellow"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},  {"start_id", start},
              {"end_id", end},         {"hits", std::move(hits)}};
}

}  // namespace tessiva::vendors::hexfellow
