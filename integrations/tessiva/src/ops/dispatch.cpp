// Walking the dispatch table, and the release of the session's bus before a scan.
#include "tessiva/ops/dispatch.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_core/text.hpp"

namespace tessiva::ops {

// Offers the op to each handler family in table order and the first that handles it answers; only
// after all decline are bus tools matched by exact name, and an op nobody claims is refused as
// unsupported.
OpResult dispatch_op(std::string_view op, const Json& request, session::SessionCtx& session, bool& state_stream,
                     ParamStream& param_stream, std::uint64_t dt_ms, const DispatchTable& table) {
  const DispatchArgs args{op, request, session, state_stream, param_stream, dt_ms};
  for (HandlerFamily family : table.families) {
    HandlerResult r = family(args);
    if (r.handled()) return std::move(r).take();
  }
  for (const BusTool& tool : table.tools) {
    if (op != tool.op) continue;
    // A tool marked this way runs only after the session has let go of a shared bus.
    if (tool.release_session_first) release_session_before_scan(request, session, state_stream, param_stream);
    return tool.run(request, session.target);
  }
  return Failure("unsupported op: " + std::string(op));
}

// Disconnects only when a controller is open, its vendor's scans share the bus and the request may
// scan that vendor; both streams are switched off along with it.
void release_session_before_scan(const Json& request, session::SessionCtx& session, bool& state_stream,
                                 ParamStream& param_stream) {
  const std::optional<Vendor> open = session.controller_vendor();
  if (!open || !vendors::adapter_for(*open).scan_shares_bus) return;
  if (!scan_request_may_include_vendor(request, session.target.vendor, *open)) return;
  state_stream = false;
  param_stream.enabled = false;
  session.disconnect();
}

namespace {

// True for a string, or an object whose vendor member is a string, equal to the canonical name
// ignoring ASCII case.
bool names_vendor(const Json& element, std::string_view canonical) {
  const Json* name = nullptr;
  if (element.is_string()) name = &element;
  else if (element.is_object()) name = commands::member(element, "vendor");
  if (name == nullptr || !name->is_string()) return false;
  return motor_core::iequals_ascii(name->get_ref<const std::string&>(), canonical);
}

}  // namespace

// Any array under vendors, scans, requests or items decides alone, so {"vendors":[]} gives false
// even when the vendor member names the open vendor. Without lists, a vendor string is parsed (an
// unparsable one gives false), and only with neither does the session's default vendor decide.
bool scan_request_may_include_vendor(const Json& request, Vendor default_vendor, Vendor vendor) {
  const std::string_view canonical = vendor_name(vendor);
  bool any_list = false;
  for (std::string_view key : {"vendors", "scans", "requests", "items"}) {
    const Json* list = commands::member(request, key);
    if (list == nullptr || !list->is_array()) continue;
    any_list = true;
    for (const Json& element : *list)
      if (names_vendor(element, canonical)) return true;
  }
  if (any_list) return false;
  const Json* v = commands::member(request, "vendor");
  if (v != nullptr && v->is_string()) {
    const auto parsed = vendor_from_str(v->get_ref<const std::string&>());
    return parsed && *parsed == vendor;
  }
  return default_vendor == vendor;
}

}  // namespace tessiva::ops
