// The op index, the four families that dispatch walks over it, and the default dispatch table.
#include "tessiva/ops/op_index.hpp"

#include <vector>

#include "tessiva/ops/families.hpp"
#include "tessiva/ops/motion_ops.hpp"
#include "tessiva/ops/register_ops.hpp"
#include "tessiva/ops/session_ops.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::ops {

namespace {


// A scan that reports its progress runs beside its connection.
constexpr ThreadedOp kScanWithProgress{scan::scan_reports_progress, scan::cmd_scan_with_progress};

// The ops every vendor shares; each vendor adds the rows of its own ops (its adapter's `ops`).
constexpr OpEntry kSharedOps[] = {
    // connection
    {"ping", Family::Connection, unchecked_op<handle_ping>},
    {"stop", Family::Connection, unchecked_op<handle_stop>},
    {"enable", Family::Connection, unchecked_op<handle_enable>},
    {"disable", Family::Connection, unchecked_op<handle_disable>},
    {"status", Family::Connection, unchecked_op<handle_status>},
    {"state_once", Family::Connection, unchecked_op<handle_state_once>},
    {"shutdown", Family::Connection, unchecked_op<handle_shutdown>},
    {"close_bus", Family::Connection, unchecked_op<handle_close_bus>},
    {"set_target", Family::Connection, unchecked_op<handle_set_target>},
    {"capabilities", Family::Connection, unchecked_op<handle_capabilities>},
    {"state_stream", Family::Connection, unchecked_op<handle_state_stream>},
    {"param_stream", Family::Connection, unchecked_op<handle_param_stream>},
    {"poll_feedback_once", Family::Connection, unchecked_op<handle_poll_feedback_once>},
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
    {"ensure_mode", Family::Register, unchecked_op<handle_ensure_mode>},
    {"request_feedback", Family::Register, unchecked_op<handle_request_feedback>},
    {"store_parameters", Family::Register, unchecked_op<handle_store_parameters>},
    {"set_zero_position", Family::Register, unchecked_op<handle_set_zero_position>},
    {"set_active_report", Family::Register, unchecked_op<handle_set_active_report>},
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

// The whole index: per family, in dispatch order, the shared rows, then each vendor's in vendor
// order. Built once; entries never move afterwards.
const std::vector<OpEntry>& all_ops() {
  static const std::vector<OpEntry> kAll = [] {
    std::vector<OpEntry> rows;
    for (Family f : {Family::Connection, Family::Control, Family::Auxiliary, Family::Register, Family::BusTool}) {
      for (const OpEntry& e : kSharedOps)
        if (e.family == f) rows.push_back(e);
      for (Vendor v : kAllVendors)
        for (const OpEntry& e : vendors::adapter_for(v).ops)
          if (e.family == f) rows.push_back(e);
    }
    return rows;
  }();
  return kAll;
}

// Connection ops open the bus themselves where they need it.
Done connection_prelude(const DispatchArgs&) { return {}; }

Done auxiliary_prelude(const DispatchArgs& a) { return a.session.ensure_connected(); }

Done motor_prelude(const DispatchArgs& a) {
  if (auto r = a.session.ensure_connected(); !r) return r;
  if (!a.session.motor) return Failure(std::string(kMotorNotConnected));
  return {};
}

Prelude prelude_of(Family family) {
  switch (family) {
    case Family::Connection:
      return connection_prelude;
    case Family::Auxiliary:
      return auxiliary_prelude;
    case Family::Control:
    case Family::Register:
    case Family::BusTool:
      break;
  }
  return motor_prelude;
}

// One family's turn in a walk of the dispatch table: its ops only.
HandlerResult run_family(Family family, const DispatchArgs& a) {
  const OpEntry* entry = find_op(a.op);
  if (entry == nullptr || entry->family != family) return HandlerResult::not_handled();
  OpResult r = entry->handler(a, prelude_of(family));
  return r ? HandlerResult::success(std::move(*r)) : HandlerResult::failure(std::move(r.error()));
}

}  // namespace

std::span<const OpEntry> op_index() { return all_ops(); }

const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& e : all_ops())
    if (e.op == op) return &e;
  return nullptr;
}

OpResult run_op(const OpEntry* entry, const DispatchArgs& a) {
  if (entry == nullptr) return Failure("unsupported op: " + std::string(a.op));
  if (entry->family != Family::BusTool) return entry->handler(a, prelude_of(entry->family));
  if (entry->release_session_first) release_session_before_scan(a.op, a.request, a.session, a.state_stream, a.param_stream);
  return entry->tool(a.request, a.session.target);
}

const DispatchTable& default_dispatch_table() {
  static constexpr HandlerFamily kFamilies[] = {handle_connection, handle_control, handle_control_aux,
                                                handle_register};
  static const std::vector<BusTool> kTools = [] {
    std::vector<BusTool> tools;
    for (const OpEntry& e : all_ops())
      if (e.family == Family::BusTool) tools.push_back({e.op, e.release_session_first, e.tool});
    return tools;
  }();
  static const DispatchTable table{kFamilies, kTools};
  return table;
}


HandlerResult handle_connection(const DispatchArgs& a) { return run_family(Family::Connection, a); }
HandlerResult handle_control(const DispatchArgs& a) { return run_family(Family::Control, a); }
HandlerResult handle_control_aux(const DispatchArgs& a) { return run_family(Family::Auxiliary, a); }
HandlerResult handle_register(const DispatchArgs& a) { return run_family(Family::Register, a); }


}  // namespace tessiva::ops
