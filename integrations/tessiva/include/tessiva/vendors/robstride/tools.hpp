// The RobStride bus tools the adapter names: its scan and its ID tools (vendors/robstride/scan.cpp,
// vendors/robstride/id_tools.cpp).
#pragma once

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/scan/scan.hpp"

namespace tessiva::vendors::robstride {

// Pings every ID under each host ID in turn, with progress events. Runs on whichever thread
// calls it, with its own copies; `progress` may be null.
OpResult cmd_scan_robstride_with_progress(const scan::ScanArgs& args, const Target& target, scan::ProgressSender* progress);

// Sets the new device ID and verifies it with a ping.
OpResult set_id_robstride(const Json& request, const Target& defaults, Transport transport);
// A ping.
OpResult verify_robstride(const Json& request, const Target& defaults, const scan::VerifyArgs& args);

}  // namespace tessiva::vendors::robstride
