// The HighTorque verification: a status reply on the bare bus.
#include "tessiva/vendors/hightorque/tools.hpp"

#include <optional>
#include <string>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

namespace tessiva::vendors::hightorque {
namespace {

using vendors::OpenFor;

std::string tname(Transport t) { return std::string(transport_name(t)); }

}  // namespace

OpResult verify_hightorque(const Json&, const Target& target, const scan::VerifyArgs& a) {
  auto bus = open_bus(target, a.transport, OpenFor::Tool);
  if (!bus) return Failure(bus.error());
  auto sent = (*bus)->send(motor_vendor_hightorque::encode_status_request(a.motor_id));
  std::expected<std::optional<RawStatus>, std::string> status = std::nullopt;
  if (!sent) status = Failure(sent.error().text());
  else status = wait_status(**bus, a.motor_id, a.timeout);
  (void)(*bus)->shutdown();
  if (!status) return Failure(status.error());
  Json raw = nullptr;
  if (*status)
    raw = Json{{"pos_raw", (*status)->pos_raw}, {"vel_raw", (*status)->vel_raw}, {"tqe_raw", (*status)->tqe_raw}};
  return Json{{"vendor", "hightorque"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"ok", status->has_value()},
              {"status", std::move(raw)}};
}

}  // namespace tessiva::vendors::hightorque
