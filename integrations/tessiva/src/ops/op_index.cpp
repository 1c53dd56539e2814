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

namespace tessiva::router {

namespace {

using namespace handlers;

// A scan of RobStride motors reports its progress, so it runs beside its connection.
bool scan_is_robstride(const Json& request, const Target& session_target) {
  const auto vendor = commands::parse_vendor_in_msg(request, session_target.vendor);
  return vendor && *vendor == Vendor::Robstride;
}

constexpr ThreadedOp kScanWithProgress{scan_is_robstride, commands::cmd_scan_robstride_with_progress};

constexpr OpEntry kOps[] = {
    // connection
    {"ping", Family::Connection, handle_ping},
    {"stop", Family::Connection, handle_stop},
    {"enable", Family::Connection, handle_enable},
    {"disable", Family::Connection, handle_disable},
    {"status", Family::Connection, handle_status},
    {"state_once", Family::Connection, handle_state_once},
    {"shutdown", Family::Connection, handle_shutdown},
    {"close_bus", Family::Connection, handle_close_bus},
    {"set_target", Family::Connection, handle_set_target},
    {"capabilities", Family::Connection, handle_capabilities},
    {"state_stream", Family::Connection, handle_state_stream},
    {"param_stream", Family::Connection, handle_param_stream},
    {"damiao_param_stream", Family::Connection, handle_damiao_param_stream},
    {"robstride_param_stream", Family::Connection, handle_robstride_param_stream},
    {"damiao_state_many", Family::Connection, handle_damiao_state_many},
    {"poll_feedback_once", Family::Connection, handle_poll_feedback_once},
    // control
    {.op = "mit", .family = Family::Control, .handler = handle_mit, .check = check_mit},
    {.op = "vel", .family = Family::Control, .handler = handle_vel, .check = check_vel},
    {.op = "pos_vel", .family = Family::Control, .handler = handle_pos_vel, .check = check_pos_vel},
    {.op = "pos-vel", .family = Family::Control, .handler = handle_pos_vel, .check = check_pos_vel},
    {.op = "force_pos", .family = Family::Control, .handler = handle_force_pos, .check = check_force_pos},
    {.op = "force-pos", .family = Family::Control, .handler = handle_force_pos, .check = check_force_pos},
    // auxiliary
    {.op = "pos", .family = Family::Auxiliary, .handler = handle_pos, .check = check_pos},
    {.op = "current", .family = Family::Auxiliary, .handler = handle_current, .check = check_current},
    {"version", Family::Auxiliary, handle_version},
    {"mode_query", Family::Auxiliary, handle_mode_query},
    {"mode-query", Family::Auxiliary, handle_mode_query},
    {"read", Family::Auxiliary, handle_read},
    // register
    {"clear_error", Family::Register, handle_clear_error},
    {"ensure_mode", Family::Register, handle_ensure_mode},
    {"robstride_ping", Family::Register, handle_robstride_ping},
    {"request_feedback", Family::Register, handle_request_feedback},
    {"store_parameters", Family::Register, handle_store_parameters},
    {"get_register_u32", Family::Register, handle_get_register_u32},
    {"get_register_f32", Family::Register, handle_get_register_f32},
    {"set_zero_position", Family::Register, handle_set_zero_position},
    {"set_active_report", Family::Register, handle_set_active_report},
    {.op = "set_can_timeout_ms",
     .family = Family::Register,
     .handler = handle_set_can_timeout_ms,
     .check = check_set_can_timeout_ms},
    {.op = "write_register_u32",
     .family = Family::Register,
     .handler = handle_write_register_u32,
     .check = check_write_register_u32},
    {.op = "write_register_f32",
     .family = Family::Register,
     .handler = handle_write_register_f32,
     .check = check_write_register_f32},
    {"robstride_read_param", Family::Register, handle_robstride_read_param},
    {.op = "robstride_write_param",
     .family = Family::Register,
     .handler = handle_robstride_write_param,
     .check = check_robstride_write_param},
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

// One family's turn: its ops only, after what they all need.
HandlerResult run_family(Family family, const DispatchArgs& a) {
  const OpEntry* entry = find_op(a.op);
  if (entry == nullptr || entry->family != family) return HandlerResult::not_handled();
  if (entry->check != nullptr)
    if (auto r = entry->check(a.request); !r) return HandlerResult::failure(std::move(r.error()));
  if (family != Family::Connection)
    if (auto r = a.session.ensure_connected(); !r) return HandlerResult::failure(r.error());
  if ((family == Family::Control || family == Family::Register) && !a.session.motor)
    return HandlerResult::failure(std::string(kMotorNotConnected));
  OpResult r = entry->handler(a);
  return r ? HandlerResult::success(std::move(*r)) : HandlerResult::failure(std::move(r.error()));
}

}  // namespace

std::span<const OpEntry> op_index() { return kOps; }

const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& e : kOps)
    if (e.op == op) return &e;
  return nullptr;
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

namespace handlers {

HandlerResult handle_connection(const DispatchArgs& a) { return run_family(Family::Connection, a); }
HandlerResult handle_control(const DispatchArgs& a) { return run_family(Family::Control, a); }
HandlerResult handle_control_aux(const DispatchArgs& a) { return run_family(Family::Auxiliary, a); }
HandlerResult handle_register(const DispatchArgs& a) { return run_family(Family::Register, a); }

}  // namespace handlers

}  // namespace tessiva::router
