// Changing and verifying motor IDs: the vendor's tool through its adapter, and what the vendors'
// tools share.
#include "tessiva/scan/id_tools.hpp"

#include <string>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::scan {

// Both ops read the vendor and transport from the request, falling back to the defaults' values,
// and return the first parse error as a Failure. cmd_set_id hands off to the vendor adapter's
// set_id hook and reports not_supported when that vendor has none. cmd_verify packs the transport,
// motor ID, feedback ID and wait into VerifyArgs and passes them to the adapter's verify.
OpResult cmd_set_id(const Json& request, const Target& defaults) {
  const auto vendor = protocol::parse_vendor_in_msg(request, defaults.vendor);
  if (!vendor) return Failure(vendor.error());
  const auto transport = protocol::parse_transport_in_msg(request, defaults.transport);
  if (!transport) return Failure(transport.error());
  const vendors::VendorAdapter& adapter = vendors::adapter_for(*vendor);
  if (adapter.set_id == nullptr) return Failure(not_supported("set_id", *vendor));
  return adapter.set_id(request, defaults, *transport);
}

OpResult cmd_verify(const Json& request, const Target& defaults) {
  const auto vendor = protocol::parse_vendor_in_msg(request, defaults.vendor);
  if (!vendor) return Failure(vendor.error());
  const auto transport = protocol::parse_transport_in_msg(request, defaults.transport);
  if (!transport) return Failure(transport.error());
  // The IDs fall back to the session target's own, and the wait falls back to
  // kIdToolDefaultTimeoutMs when the request has no timeout_ms.
  const VerifyArgs a{*transport, protocol::as_u16(request, "motor_id", defaults.motor_id),
                     protocol::as_u16(request, "feedback_id", defaults.feedback_id),
                     protocol::millis(protocol::scan_wait_ms(request, "timeout_ms", kIdToolDefaultTimeoutMs))};
  return vendors::adapter_for(*vendor).verify(request, defaults, a);
}

}  // namespace tessiva::scan
