// The HighTorque scan: a status request per ID on the bare bus.
#include <algorithm>
#include <chrono>
#include <thread>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/hightorque/tools.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::vendors::hightorque {
namespace {

using namespace std::chrono_literals;
namespace ht = motor_vendor_hightorque;

std::uint16_t clamp_hightorque_id(std::uint16_t id) { return std::clamp(id, ht::kMinMotorId, ht::kMaxMotorId); }

}  // namespace

OpResult scan_hightorque(const scan::ScanArgs& args, const Target& target) {
  const auto parsed_transport = args.transport_or(target.transport);
  if (!parsed_transport) return Failure(parsed_transport.error());
  const Transport transport = *parsed_transport;
  const std::uint16_t start = clamp_hightorque_id(args.u16_or("start_id", 1));
  const std::uint16_t end = clamp_hightorque_id(args.u16_or("end_id", 32));
  if (start > end) return Failure(std::string("invalid scan range after clamp (start_id > end_id)"));
  const auto timeout = protocol::millis(args.wait_ms_or("timeout_ms", 80));
  auto bus = open_bus(target, transport, vendors::OpenFor::Tool);
  if (!bus) return Failure(bus.error());
  Json hits = Json::array();
  for (std::uint16_t id = start; id <= end && !motor_core::op_stopped(); ++id) {
    if (auto s = (*bus)->send(motor_vendor_hightorque::encode_status_request(id)); !s)
      return Failure(s.error().text());
    auto status = wait_status(**bus, id, timeout);
    if (!status) return Failure(status.error());
    if (*status)
      hits.push_back(Json{{"motor_id", (*status)->motor_id},
                          {"pos_raw", (*status)->pos_raw},
                          {"vel_raw", (*status)->vel_raw},
                          {"tqe_raw", (*status)->tqe_raw}});
    std::this_thread::sleep_for(2ms);
  }
  (void)(*bus)->shutdown();
  return Json{{"vendor", "hightorque"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},   {"start_id", start},
              {"end_id", end},          {"hits", std::move(hits)}};
}

}  // namespace tessiva::vendors::hightorque
