// The per-ID probes of HexFellow (the drive's own scan of its node IDs), HighTorque (a status
// request per ID on the bare bus) and MyActuator (a firmware-date request per ID).
#include <chrono>
#include <thread>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/scan.hpp"
#include "tessiva/vendors/hexfellow/adapter.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "tessiva/vendors/myactuator/adapter.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::commands {
namespace {

using namespace std::chrono_literals;

// A missing optional field is sent as JSON null rather than left out, so every hit object carries
// the same keys.
Json optional_u32(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// HighTorque motor IDs are 1..127.
std::uint16_t clamp_hightorque_id(std::uint16_t id) {
  // ID 0 is raised to 1 and anything above 127 is lowered to 127, so start_id 0 with end_id 500
  // scans 1..127.
  if (id == 0) return 1;
  return id > 127 ? 127 : id;
}

}  // namespace

// ---- HexFellow -----------------------------------------------------------------------------

OpResult scan_hexfellow(const Json& msg, const Target& target) {
  const auto parsed_transport = parse_transport_in_msg(msg, target.transport);
  if (!parsed_transport) return Failure(parsed_transport.error());
  const Transport transport = *parsed_transport;
  // Unlike the HighTorque and MyActuator scans, the HexFellow range is not validated here;
  // scan_ids receives it as given.
  const std::uint16_t start = as_u16(msg, "start_id", 1);
  const std::uint16_t end = as_u16(msg, "end_id", 32);
  const auto timeout = millis(scan_wait_ms(msg, "timeout_ms", 200));
  auto controller = vendors::hexfellow::open_controller(target, transport, vendors::OpenFor::Tool);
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
  // start_id and end_id echo the requested range unchanged, and count repeats the number of hits.
  return Json{{"vendor", "hexfellow"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},  {"start_id", start},
              {"end_id", end},         {"hits", std::move(hits)}};
}

// ---- HighTorque ----------------------------------------------------------------------------

OpResult scan_hightorque(const Json& msg, const Target& target) {
  const auto parsed_transport = parse_transport_in_msg(msg, target.transport);
  if (!parsed_transport) return Failure(parsed_transport.error());
  const Transport transport = *parsed_transport;
  const std::uint16_t start = clamp_hightorque_id(as_u16(msg, "start_id", 1));
  const std::uint16_t end = clamp_hightorque_id(as_u16(msg, "end_id", 32));
  // Clamping can invert a range. For example, start_id 200 becomes 127 while end_id 5 stays 5, and
  // 127 > 5 fails here instead of scanning nothing.
  if (start > end) return Failure(std::string("invalid scan range after clamp (start_id > end_id)"));
  const auto timeout = millis(scan_wait_ms(msg, "timeout_ms", 80));
  auto bus = vendors::hightorque::open_bus(target, transport, vendors::OpenFor::Tool);
  if (!bus) return Failure(bus.error());
  Json hits = Json::array();
  // op_stopped is checked before each ID, so a stop request ends the loop early and still returns
  // the hits found so far.
  for (std::uint16_t id = start; id <= end && !motor_core::op_stopped(); ++id) {
    // A send error aborts the whole scan. No status within the timeout only means there is no hit
    // at that ID.
    if (auto s = (*bus)->send(motor_vendor_hightorque::encode_status_request(id)); !s)
      return Failure(s.error().text());
    auto status = vendors::hightorque::wait_status(**bus, id, timeout);
    if (!status) return Failure(status.error());
    if (*status)
      hits.push_back(Json{{"motor_id", (*status)->motor_id},
                          {"pos_raw", (*status)->pos_raw},
                          {"vel_raw", (*status)->vel_raw},
                          {"tqe_raw", (*status)->tqe_raw}});
    // Each ID costs its reply wait plus this pause, so over the default 1..32 range the pauses
    // alone add 64 ms.
    std::this_thread::sleep_for(2ms);
  }
  (void)(*bus)->shutdown();
  return Json{{"vendor", "hightorque"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},   {"start_id", start},
              {"end_id", end},          {"hits", std::move(hits)}};
}

// ---- MyActuator ----------------------------------------------------------------------------

OpResult scan_myactuator(const Json& msg, const Target& target) {
  const auto parsed_transport = parse_transport_in_msg(msg, target.transport);
  if (!parsed_transport) return Failure(parsed_transport.error());
  const Transport transport = *parsed_transport;
  const std::uint16_t start = as_u16(msg, "start_id", 1);
  const std::uint16_t end = as_u16(msg, "end_id", 32);
  // start must be in 1..32 and end must be at least start. An end above 32 passes this check and
  // is trimmed by last below, so 5..100 probes 5..32.
  if (start < 1 || start > 32 || end < start || end == 0)
    return Failure(std::string("invalid scan range: expected start in 1..32 and start<=end"));
  const auto timeout = millis(scan_wait_ms(msg, "timeout_ms", 100));
  const std::uint16_t last = end < 32 ? end : 32;
  auto controller = vendors::myactuator::open_controller(target, transport, vendors::OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  Json hits = Json::array();
  for (std::uint16_t id = start; id <= last && !motor_core::op_stopped(); ++id) {
    // The reply ID is 0x240 plus the probed ID, so motor 3 is heard on 0x243, and that value is
    // reported as feedback_id.
    const auto feedback = static_cast<std::uint16_t>(0x240 + id);
    auto motor = (*controller)->add_motor(id, feedback, target.model);
    // An ID the controller refuses to add is skipped rather than failing the scan.
    if (!motor) continue;
    (void)(*motor)->request_version_date();
    // Only a version reply within the timeout counts as a hit. The request's own send status is
    // ignored, so a lost request just yields no hit.
    if (auto version = (*motor)->await_version_date(timeout))
      hits.push_back(Json{{"probe", id}, {"motor_id", id}, {"feedback_id", feedback}, {"version", *version}});
    std::this_thread::sleep_for(3ms);
  }
  (void)(*controller)->close_bus();
  // end_id reports last, the trimmed bound actually scanned, rather than the requested end.
  return Json{{"vendor", "myactuator"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},   {"start_id", start},
              {"end_id", last},         {"hits", std::move(hits)}};
}

}  // namespace tessiva::commands
