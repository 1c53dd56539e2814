// The release of the session's bus before a scan: a scan of the vendor whose bus the session holds
// opens a controller of its own on that bus, whose polling thread would compete with the
// session's, so the session lets go of its bus first.
//
// Runs on the connection's thread, with that connection's session and streams.
#pragma once

#include <string_view>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/session/session.hpp"

namespace tessiva::ops {

struct ParamStream;

// Closes the session's own bus when the scan tool `op` ("scan" or "batch_scan") may probe its
// vendor and that vendor's scan would compete for the bus (its adapter says so). Switches both
// streams off when it does. A "scan" probes its own vendor; batch lists in its request count too,
// so that a doubt releases the bus rather than leaving a second controller beside the session's.
void release_session_before_scan(std::string_view op, const Json& request, session::SessionCtx& session,
                                 bool& state_stream, ParamStream& param_stream);

// Whether a scan or batch scan of `request` will probe `vendor` (scan::scans_requested), the
// request's own vendor falling back to `default_vendor`.
bool scan_request_may_include_vendor(const Json& request, Vendor default_vendor, Vendor vendor);

}  // namespace tessiva::ops
