// The op index, the four families that dispatch walks over it, and the default dispatch table.
#include "tessiva/ops/op_index.hpp"

#include <vector>

#include "tessiva/ops/families.hpp"
#include "tessiva/ops/motion_ops.hpp"
#include "tessiva/ops/register_ops.hpp"
#include "tessiva/ops/session_ops.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/id_tools.hpp"
#include "tessiva/vendors/vendor_ops.hpp"

namespace tessiva::ops {

namespace {


// A scan that reports its progress runs beside its connection.
constexpr ThreadedOp kScanWithProgress{commands::scan_reports_progress, commands::cmd_scan_with_progress};

constexpr OpEntry kOps[] = {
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
    {"damiao_param_stream", Family::Connection, unchecked_op<handle_damiao_param_stream>},
    {"robstride_param_stream", Family::Connection, unchecked_op<handle_robstride_param_stream>},
    {"damiao_state_many", Family::Connection, unchecked_op<handle_damiao_state_many>},
    {"poll_feedback_once", Family::Connection, unchecked_op<handle_poll_feedback_once>},
    // control
    {.op = "mit", .family = Family::Control, .handler = checked_op<check_mit, handle_mit>},
    {.op = "vel", .family = Family::Control, .handler = checked_op<check_vel, handle_vel>},
    {.op = "pos_vel", .family = Family::Control, .handler = checked_op<check_pos_vel, handle_pos_vel>},
    {.op = "pos-vel", .family = Family::Control, .handler = checked_op<check_pos_vel, handle_pos_vel>},
    {.op = "force_pos", .family = Family::Control, .handler = checked_op<check_force_pos, handle_force_pos>},
    {.op = "force-pos", .family = Family::Control, .handler = checked_op<check_force_pos, handle_force_pos>},
    // auxiliary
    {.op = "pos", .family = Family::Auxiliary, .handler = checked_op<check_pos, handle_pos>},
    {.op = "current", .family = Family::Auxiliary, .handler = checked_op<check_current, handle_current>},
    {"version", Family::Auxiliary, unchecked_op<handle_version>},
    {"mode_query", Family::Auxiliary, unchecked_op<handle_mode_query>},
    {"mode-query", Family::Auxiliary, unchecked_op<handle_mode_query>},
    {"read", Family::Auxiliary, unchecked_op<handle_read>},
    // register
    {"clear_error", Family::Register, unchecked_op<handle_clear_error>},
    {"ensure_mode", Family::Register, unchecked_op<handle_ensure_mode>},
    {"robstride_ping", Family::Register, unchecked_op<handle_robstride_ping>},
    {"request_feedback", Family::Register, unchecked_op<handle_request_feedback>},
    {"store_parameters", Family::Register, unchecked_op<handle_store_parameters>},
    {"get_register_u32", Family::Register, unchecked_op<handle_get_register_u32>},
    {"get_register_f32", Family::Register, unchecked_op<handle_get_register_f32>},
    {"set_zero_position", Family::Register, unchecked_op<handle_set_zero_position>},
    {"set_active_report", Family::Register, unchecked_op<handle_set_active_report>},
    {.op = "set_can_timeout_ms",
     .family = Family::Register,
     .handler = checked_op<check_set_can_timeout_ms, handle_set_can_timeout_ms>},
    {.op = "write_register_u32",
     .family = Family::Register,
     .handler = checked_op<check_write_register_u32, handle_write_register_u32>},
    {.op = "write_register_f32",
     .family = Family::Register,
     .handler = checked_op<check_write_register_f32, handle_write_register_f32>},
    {"robstride_read_param", Family::Register, unchecked_op<handle_robstride_read_param>},
    {.op = "robstride_write_param",
     .family = Family::Register,
     .handler = checked_op<check_robstride_write_param, handle_robstride_write_param>},
    // bus tools
    {.op = "set_id", .family = Family::BusTool, .tool = commands::cmd_set_id},
    {.op = "verify", .family = Family::BusTool, .tool = commands::cmd_verify},
    {.op = "batch_scan", .family = Family::BusTool, .tool = commands::cmd_batch_scan, .release_session_first = true},
    {.op = "scan",
     .family = Family::BusTool,
     .tool = commands::cmd_scan,
     .release_session_first = true,
     .own_thread = &kScanWithProgress},
};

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

std::span<const OpEntry> op_index() { return kOps; }

const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& e : kOps)
    if (e.op == op) return &e;
  return nullptr;
}

OpResult run_op(const OpEntry* entry, const DispatchArgs& a) {
  if (entry == nullptr) return Failure("unsupported op: " + std::string(a.op));
  if (entry->family != Family::BusTool) return entry->handler(a, prelude_of(entry->family));
  if (entry->release_session_first) release_session_before_scan(a.request, a.session, a.state_stream, a.param_stream);
  return entry->tool(a.request, a.session.target);
}

const DispatchTable& default_dispatch_table() {
  static constexpr HandlerFamily kFamilies[] = {handle_connection, handle_control, handle_control_aux,
                                                handle_register};
  static const std::vector<BusTool> kTools = [] {
    std::vector<BusTool> tools;
    for (const OpEntry& e : kOps)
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
