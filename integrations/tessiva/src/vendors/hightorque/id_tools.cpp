// The HighTorque verification: a status reply on the bare bus.
#include "tessiva/vendors/hightorque/tools.hpp"

#include <string>
#include <utility>

#include "tessiva/scan/tool_bus.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

namespace tessiva::vendors::hightorque {

// Opens its own tool bus, sends one status request to a.motor_id and waits up to a.timeout. A
// time-out is still a success with ok false and a null status; only open, send or read errors
// become failures.
OpResult verify_hightorque(const Json&, const Target& target, const scan::VerifyArgs& a) {
  auto owned = scan::owned(open_bus(target, a.transport, vendors::OpenFor::Tool));
  if (!owned) return Failure(owned.error());
  auto& bus = *owned;
  if (auto sent = bus->send(motor_vendor_hightorque::encode_status_request(a.motor_id)); !sent)
    return Failure(sent.error().text());
  const auto status = wait_status(*bus, a.motor_id, a.timeout);
  if (!status) return Failure(status.error());
  Json raw = nullptr;
  if (*status)
    raw = Json{{"pos_raw", (*status)->pos_raw}, {"vel_raw", (*status)->vel_raw}, {"tqe_raw", (*status)->tqe_raw}};
  return Json{{"vendor", "hightorque"},
              {"transport", transport_name(a.transport)},
              {"motor_id", a.motor_id},
              {"ok", status->has_value()},
              {"status", std::move(raw)}};
}

}  // namespace tessiva::vendors::hightorque
