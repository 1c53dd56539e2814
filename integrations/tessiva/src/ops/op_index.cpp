// The op index: the shared rows, the index built from them and each vendor's, and the one road
// of a request through it.
#include "tessiva/ops/op_index.hpp"

#include <vector>

#include "tessiva/ops/motion_ops.hpp"
#include "tessiva/ops/register_ops.hpp"
#include "tessiva/ops/scan_release.hpp"
#include "tessiva/ops/session_ops.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/scan/scan.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::ops {

namespace {

// A scan that reports its progress runs beside its connection.
constexpr ThreadedOp kScanWithProgress{scan::scan_reports_progress, scan::cmd_scan_with_progress};

// The ops every vendor shares; each vendor adds the rows of its own ops (its adapter's `ops`).
constexpr OpEntry kSharedOps[] = {
    // connection and status: no prelude
    {"ping", Family::NoPrelude, unchecked_op<handle_ping>},
    {"stop", Family::NoPrelude, unchecked_op<handle_stop>},
    {"enable", Family::NoPrelude, unchecked_op<handle_enable>},
    {"disable", Family::NoPrelude, unchecked_op<handle_disable>},
    {"status", Family::NoPrelude, unchecked_op<handle_status>},
    {"state_once", Family::NoPrelude, unchecked_op<handle_state_once>},
    {"shutdown", Family::NoPrelude, unchecked_op<handle_shutdown>},
    {"close_bus", Family::NoPrelude, unchecked_op<handle_close_bus>},
    {"set_target", Family::NoPrelude, unchecked_op<handle_set_target>},
    {"capabilities", Family::NoPrelude, unchecked_op<handle_capabilities>},
    {"state_stream", Family::NoPrelude, unchecked_op<handle_state_stream>},
    {"param_stream", Family::NoPrelude, unchecked_op<handle_param_stream>},
    {"poll_feedback_once", Family::NoPrelude, unchecked_op<handle_poll_feedback_once>},
    // control
    {.op = "mit", .family = Family::Control, .handler = checked_op<check_mit, handle_mit>},
    {.op = "vel", .family = Family::Control, .handler = checked_op<check_vel, handle_vel>},
    {.op = "pos_vel", .family = Family::Control, .handler = checked_op<check_pos_vel, handle_pos_vel>},
    {.op = "pos-vel", .family = Family::Control, .handler = checked_op<check_pos_vel, handle_pos_vel>},
    {.op = "force_pos", .family = Family::Control, .handler = checked_op<check_force_pos, handle_force_pos>},
    {.op = "force-pos", .family = Family::Control, .handler = checked_op<check_force_pos, handle_force_pos>},
    // auxiliary: only vendors' own ops so far
    // register
    {"clear_error", Family::Register, unchecked_op<handle_clear_error>},
    {.op = "ensure_mode", .family = Family::Register, .handler = checked_op<check_ensure_mode, handle_ensure_mode>},
    {"request_feedback", Family::Register, unchecked_op<handle_request_feedback>},
    {"store_parameters", Family::Register, unchecked_op<handle_store_parameters>},
    {"set_zero_position", Family::Register, unchecked_op<handle_set_zero_position>},
    {.op = "set_active_report",
     .family = Family::Register,
     .handler = checked_op<check_set_active_report, handle_set_active_report>},
    {.op = "set_can_timeout_ms",
     .family = Family::Register,
     .handler = checked_op<check_set_can_timeout_ms, handle_set_can_timeout_ms>},
    // bus tools
    {.op = "set_id", .family = Family::BusTool, .tool = scan::cmd_set_id},
    {.op = "verify", .family = Family::BusTool, .tool = scan::cmd_verify},
    {.op = "batch_scan", .family = Family::BusTool, .tool = scan::cmd_batch_scan, .release_session_first = true},
    {.op = "scan",
     .family = Family::BusTool,
     .tool = scan::cmd_scan,
     .release_session_first = true,
     .own_thread = &kScanWithProgress},
};

// The order of families in the built index: every row of one family comes before any row of the
// next, whatever source listed it.
constexpr Family kFamilies[] = {Family::NoPrelude, Family::Control, Family::Auxiliary, Family::Register,
                                Family::BusTool};

// The family as the index's refusals name it; the ops without a prelude are the connection and
// status ops and their like.
std::string_view family_name(Family f) {
  // Bus tools fall through to the final return, which also names any value no case matches.
  switch (f) {
    case Family::NoPrelude:
      return "connection";
    case Family::Control:
      return "control";
    case Family::Auxiliary:
      return "auxiliary";
    case Family::Register:
      return "register";
    case Family::BusTool:
      break;
  }
  return "bus tool";
}

// The server's index: the shared rows, then each vendor's in vendor order. Built once; entries
// never move afterwards.
const std::expected<std::vector<OpEntry>, std::string>& server_index() {
  // A function-local static, so the adapters' rows are gathered once and later calls get the same
  // vector, or the same error.
  static const auto kIndex = [] {
    std::vector<OpRows> sources{{"the shared ops", kSharedOps}};
    // Vendors follow the shared rows, so a duplicate names the shared owner first.
    for (Vendor v : kAllVendors) sources.push_back({vendor_name(v), vendors::adapter_for(v).ops});
    return index_ops(sources);
  }();
  return kIndex;
}

// These ops open the bus themselves where they need it.
Done no_prelude(const OpArgs&) { return {}; }

// Auxiliary ops need the bus open but not a bound motor.
Done auxiliary_prelude(const OpArgs& a) { return a.session.ensure_connected(); }

// A connect failure is returned as it is; with the bus open, a missing motor is refused.
Done motor_prelude(const OpArgs& a) {
  if (auto r = a.session.ensure_connected(); !r) return r;
  if (!a.session.motor) return Failure(std::string(kMotorNotConnected));
  return {};
}

// Control, register and bus-tool ops, and any value no case matches, get the motor prelude.
Prelude prelude_of(Family family) {
  switch (family) {
    case Family::NoPrelude:
      return no_prelude;
    case Family::Auxiliary:
      return auxiliary_prelude;
    case Family::Control:
    case Family::Register:
    case Family::BusTool:
      break;
  }
  return motor_prelude;
}

}  // namespace

// Checks every row of every source before building: an op that lower-casing would change, or one
// already listed, refuses the whole index, naming both owners and families. Rows are then
// regrouped by family in kFamilies order, keeping source order within each. Example: shared ping,
// shared mit and a vendor's auxiliary pos come out ping, mit, pos, then the register and bus-tool
// rows.
std::expected<std::vector<OpEntry>, std::string> index_ops(std::span<const OpRows> sources) {
  struct Listed {
    const OpEntry* entry;
    std::string_view owner;
  };
  std::vector<Listed> seen;
  for (const OpRows& source : sources) {
    for (const OpEntry& e : source.rows) {
      if (protocol::to_lower_unicode(e.op) != e.op)
        return std::unexpected("op index: " + std::string(e.op) + ", listed by " + std::string(source.owner) + " (" +
                               std::string(family_name(e.family)) +
                               "), is not lower-case: ops are looked up lower-cased, so no client could reach it");
      // Names are compared exactly; two rows that differ only in case cannot get here, because the
      // upper-case one fails the check above first.
      for (const Listed& earlier : seen)
        if (earlier.entry->op == e.op)
          return std::unexpected("op index: " + std::string(e.op) + " is listed twice, by " +
                                 std::string(earlier.owner) + " (" + std::string(family_name(earlier.entry->family)) +
                                 ") and by " + std::string(source.owner) + " (" + std::string(family_name(e.family)) +
                                 ")");
      seen.push_back({&e, source.owner});
    }
  }
  std::vector<OpEntry> rows;
  // Rows are copied by value; a row whose family is not in kFamilies is left out.
  for (Family f : kFamilies)
    for (const OpRows& source : sources)
      for (const OpEntry& e : source.rows)
        if (e.family == f) rows.push_back(e);
  return rows;
}

// Builds the index on first call if need be and reports its error as a failure.
Done check_op_index() {
  if (const auto& index = server_index(); !index) return Failure(index.error());
  return {};
}

std::span<const OpEntry> op_index() {
  const auto& index = server_index();
  // A broken index yields an empty span, so every lookup finds nothing.
  if (!index) return {};
  return *index;
}

// Linear, case-sensitive search; index_ops guarantees at most one match.
const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& e : op_index())
    if (e.op == op) return &e;
  return nullptr;
}

// A null entry is refused as unsupported, and other non-bus-tool ops run their handler with their
// family's prelude. Bus tools may first release the session's bus, then either hand off to
// start_own_thread and return no result, the reply coming later, or run inline on the session's
// target.
std::optional<OpResult> run_op(const OpEntry* entry, const OpArgs& a, const StartOwnThread& start_own_thread) {
  if (entry == nullptr) return Failure("unsupported op: " + std::string(a.op));
  if (entry->family != Family::BusTool) return entry->handler(a, prelude_of(entry->family));
  if (entry->release_session_first) release_session_before_scan(a.op, a.request, a.session, a.state_stream, a.param_stream);
  // Hands off only when a starter is given, the row has a threaded variant and that variant
  // accepts this request and target.
  if (start_own_thread && entry->own_thread != nullptr && entry->own_thread->applies(a.request, a.session.target)) {
    start_own_thread(*entry, a.request);
    return std::nullopt;
  }
  return entry->tool(a.request, a.session.target);
}

// With no starter the hand-off branch is never taken, so the optional always holds a result here.
OpResult run_op(const OpEntry* entry, const OpArgs& args) { return *run_op(entry, args, nullptr); }

}  // namespace tessiva::ops
