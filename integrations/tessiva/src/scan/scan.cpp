// The scan op (one vendor's scan through its adapter) and the batch scan over several vendors.
#include "tessiva/scan/scan.hpp"

#include <string>
#include <vector>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::commands {

void emit_scan_progress(ProgressSender* progress, Json data) {
  if (progress == nullptr) return;
  (void)progress->send(Json{{"type", "scan_progress"}, {"op", "scan"}, {"data", std::move(data)}});
}

OpResult cmd_scan_with_progress(const Json& request, const Target& defaults, ProgressSender* progress) {
  const auto vendor = parse_vendor_in_msg(request, defaults.vendor);
  if (!vendor) return Failure(vendor.error());
  return vendors::adapter_for(*vendor).scan(request, defaults, progress);
}

OpResult cmd_scan(const Json& request, const Target& defaults) { return cmd_scan_with_progress(request, defaults, nullptr); }

bool scan_reports_progress(const Json& request, const Target& defaults) {
  // A vendor that is no name is the scan's own refusal, on the connection's thread.
  const auto vendor = parse_vendor_in_msg(request, defaults.vendor);
  return vendor && vendors::adapter_for(*vendor).scan_reports_progress;
}

namespace {

void merge_members(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

std::vector<Json> batch_requests(const Json& msg) {
  std::vector<Json> out;
  const Json* list = nullptr;
  for (std::string_view key : {"scans", "requests", "items"}) {
    list = member(msg, key);
    if (list != nullptr) break;
  }
  if (list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      Json r = msg;
      r.erase("scans");
      r.erase("requests");
      r.erase("items");
      r["op"] = "scan";
      if (element.is_string()) r["vendor"] = element;
      else if (element.is_object()) merge_members(r, element);
      out.push_back(std::move(r));
    }
    return out;
  }
  const Json* vendors = member(msg, "vendors");
  if (vendors == nullptr || !vendors->is_array()) return out;
  for (const Json& element : *vendors) {
    if (!element.is_string()) continue;
    Json r = msg;
    r.erase("vendors");
    r["op"] = "scan";
    r["vendor"] = element;
    const Json* own = member(msg, element.get_ref<const std::string&>());
    if (own != nullptr && own->is_object()) merge_members(r, *own);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

OpResult cmd_batch_scan(const Json& request, const Target& defaults) {
  const std::vector<Json> requests = batch_requests(request);
  if (requests.empty()) return Failure(std::string("batch_scan requires scans/requests/items or vendors"));
  Json hits = Json::array();
  Json results = Json::array();
  bool any_ok = false;
  std::string failures;
  for (const Json& r : requests) {
    if (motor_core::op_stopped()) break;
    const Json* v = member(r, "vendor");
    const std::string label = v != nullptr && v->is_string() ? v->get<std::string>() : "unknown";
    OpResult scanned = cmd_scan(r, defaults);
    if (!scanned) {
      if (!failures.empty()) failures += "; ";
      failures += label + ": " + scanned.error();
      results.push_back(Json{{"ok", false}, {"vendor", label}, {"error", scanned.error()}});
      continue;
    }
    any_ok = true;
    if (const Json* found = member(*scanned, "hits"); found != nullptr && found->is_array()) {
      for (Json hit : *found) {
        if (hit.is_object() && !hit.contains("vendor")) hit["vendor"] = label;
        hits.push_back(std::move(hit));
      }
    }
    results.push_back(Json{{"ok", true}, {"vendor", label}, {"data", std::move(*scanned)}});
  }
  if (!any_ok) return Failure("batch_scan failed for all vendors: " + failures);
  return Json{{"count", hits.size()}, {"hits", std::move(hits)}, {"results", std::move(results)}};
}

}  // namespace tessiva::commands
