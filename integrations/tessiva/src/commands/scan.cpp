#include "scan.hpp"

namespace tessiva::commands {

// Scanning arrives with the scan tools; until then a RobStride scan answers like any op that
// nothing handles.
OpResult cmd_scan(const Json&, const Target&) { return std::unexpected(std::string("unsupported op: scan")); }
OpResult cmd_batch_scan(const Json&, const Target&) { return std::unexpected(std::string("unsupported op: batch_scan")); }

OpResult cmd_scan_robstride_with_progress(const Json&, const Target&, ProgressSender*) {
  return std::unexpected(std::string("unsupported op: scan"));
}

}  // namespace tessiva::commands
