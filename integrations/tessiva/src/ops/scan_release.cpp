// The release of the session's bus before a scan.
#include "tessiva/ops/scan_release.hpp"

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/scan.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::ops {

void release_session_before_scan(std::string_view op, const Json& request, session::SessionCtx& session,
                                 bool& state_stream, ParamStream& param_stream) {
  const std::optional<Vendor> open = session.controller_vendor();
  if (!open || !vendors::adapter_for(*open).scan_shares_bus) return;
  const auto own = protocol::parse_vendor_in_msg(request, session.target.vendor);
  const bool scans_own = op == "scan" && own && *own == *open;
  if (!scans_own && !scan_request_may_include_vendor(request, session.target.vendor, *open)) return;
  state_stream = false;
  param_stream.enabled = false;
  session.disconnect();
}

bool scan_request_may_include_vendor(const Json& request, Vendor default_vendor, Vendor vendor) {
  // The vendors as the scans themselves read them. A request carrying a batch list is decided by
  // its items, also when it comes as a "scan" (which reads only its own vendor).
  for (const scan::ScanArgs& scan : scan::scans_requested(request)) {
    const auto scanned = scan.vendor_or(default_vendor);
    if (scanned && *scanned == vendor) return true;
  }
  return false;
}

}  // namespace tessiva::ops
