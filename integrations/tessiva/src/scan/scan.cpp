// The scan op (one vendor's scan through its adapter) and the batch scan over several vendors.
#include "tessiva/scan/scan.hpp"

#include <string>
#include <vector>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::scan {

// A null sender makes progress a no-op, which is how cmd_scan and batch items run. A failed send
// is ignored and does not stop the scan.
void emit_scan_progress(ProgressSender* progress, Json data) {
  if (progress == nullptr) return;
  (void)progress->send(Json{{"type", "scan_progress"}, {"op", "scan"}, {"data", std::move(data)}});
}

namespace {

// These keys may hold a batch's item list. batch_items takes the first one present, in this order,
// and hides all three from every item.
constexpr std::string_view kItemLists[] = {"scans", "requests", "items"};
constexpr std::string_view kVendorList[] = {"vendors"};

}  // namespace

// An item's lookup order is its own object, then the vendor name it was given, then the shared
// request, except for dropped list keys. With {vendors:["robstride"], robstride:{timeout_ms:50},
// timeout_ms:200}, the item reads timeout_ms 50 and vendor "robstride".
const Json* ScanArgs::member(std::string_view key) const {
  if (own_ != nullptr)
    if (const Json* v = protocol::member(*own_, key); v != nullptr) return v;
  if (named_ != nullptr && key == "vendor") return named_;
  for (std::string_view d : dropped_)
    if (key == d) return nullptr;
  return protocol::member(*request_, key);
}

// Picks the one object a typed getter reads from: own_ when it has the key, an empty object for
// dropped keys so they read as absent, and otherwise the whole request. named_ is never used here,
// so the vendor name is reachable only through member.
const Json& ScanArgs::holder(std::string_view key) const {
  static const Json kNone = Json::object();
  if (own_ != nullptr && protocol::member(*own_, key) != nullptr) return *own_;
  for (std::string_view d : dropped_)
    if (key == d) return kNone;
  return *request_;
}

const std::string* ScanArgs::text(std::string_view key) const { return protocol::text_member(holder(key), key); }
std::string ScanArgs::text_or(std::string_view key, std::string_view fallback) const {
  return protocol::text_or(holder(key), key, fallback);
}
bool ScanArgs::bool_or(std::string_view key, bool fallback) const { return protocol::bool_or(holder(key), key, fallback); }
std::uint16_t ScanArgs::u16_or(std::string_view key, std::uint16_t fallback) const {
  return protocol::as_u16(holder(key), key, fallback);
}
std::uint64_t ScanArgs::wait_ms_or(std::string_view key, std::uint64_t fallback) const {
  return protocol::scan_wait_ms(holder(key), key, fallback);
}
std::expected<Transport, std::string> ScanArgs::transport_or(Transport fallback) const {
  return protocol::parse_transport_in_msg(holder("transport"), fallback);
}

// A missing or non-string vendor falls back to the default. A string that names no vendor returns
// vendor_from_str's error.
std::expected<Vendor, std::string> ScanArgs::vendor_or(Vendor fallback) const {
  const Json* v = member("vendor");
  if (v == nullptr || !v->is_string()) return fallback;
  return vendor_from_str(v->get_ref<const std::string&>());
}

// This gives the vendor label in batch results. An item with no string vendor shows as "unknown"
// even though it scanned with the default vendor.
std::string ScanArgs::label() const {
  const Json* v = member("vendor");
  return v != nullptr && v->is_string() ? v->get<std::string>() : "unknown";
}

std::vector<ScanArgs> batch_items(const Json& request) {
  std::vector<ScanArgs> out;
  const Json* list = nullptr;
  // The first key present wins even when it is not an array. A non-array there skips item lists
  // entirely and falls through to the vendors list below.
  for (std::string_view key : kItemLists) {
    list = protocol::member(request, key);
    if (list != nullptr) break;
  }
  if (list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      ScanArgs item(request);
      item.dropped_ = kItemLists;
      // A string element names the vendor and an object element carries its own fields. Any other
      // element still becomes an item that reads only the shared request.
      if (element.is_string()) item.named_ = &element;
      else if (element.is_object()) item.own_ = &element;
      out.push_back(item);
    }
    return out;
  }
  const Json* vendors = protocol::member(request, "vendors");
  if (vendors == nullptr || !vendors->is_array()) return out;
  for (const Json& element : *vendors) {
    // Non-string entries are skipped. A request member named after the vendor, when it is an
    // object, supplies that item's own fields.
    if (!element.is_string()) continue;
    ScanArgs item(request);
    item.dropped_ = kVendorList;
    item.named_ = &element;
    const Json* own = protocol::member(request, element.get_ref<const std::string&>());
    if (own != nullptr && own->is_object()) item.own_ = own;
    out.push_back(item);
  }
  return out;
}

std::vector<ScanArgs> scans_requested(const Json& request) {
  // An array under any of these keys makes the request a batch. Otherwise the whole request is a
  // single scan.
  for (std::string_view key : {"vendors", "scans", "requests", "items"}) {
    const Json* list = protocol::member(request, key);
    if (list != nullptr && list->is_array()) return batch_items(request);
  }
  return {ScanArgs(request)};
}

OpResult run_scan(const ScanArgs& args, const Target& defaults, ProgressSender* progress) {
  const auto vendor = args.vendor_or(defaults.vendor);
  if (!vendor) return Failure(vendor.error());
  return vendors::adapter_for(*vendor).scan(args, defaults, progress);
}

OpResult cmd_scan_with_progress(const Json& request, const Target& defaults, ProgressSender* progress) {
  return run_scan(ScanArgs(request), defaults, progress);
}

OpResult cmd_scan(const Json& request, const Target& defaults) { return cmd_scan_with_progress(request, defaults, nullptr); }

bool scan_reports_progress(const Json& request, const Target& defaults) {
  // A vendor that is no name is the scan's own refusal, on the connection's thread.
  const auto vendor = ScanArgs(request).vendor_or(defaults.vendor);
  return vendor && vendors::adapter_for(*vendor).scan_reports_progress;
}

OpResult cmd_batch_scan(const Json& request, const Target& defaults) {
  const std::vector<ScanArgs> items = batch_items(request);
  // An empty or missing list fails before any bus is opened.
  if (items.empty()) return Failure(std::string("batch_scan requires scans/requests/items or vendors"));
  Json hits = Json::array();
  Json results = Json::array();
  bool any_ok = false;
  std::string failures;
  for (const ScanArgs& item : items) {
    // A stop request ends the batch between vendors. Results gathered so far are kept but still
    // face the all-failed check below.
    if (motor_core::op_stopped()) break;
    const std::string label = item.label();
    // Items run one after another without progress, each through its vendor adapter. A failing
    // vendor is recorded and the remaining vendors still run.
    OpResult scanned = run_scan(item, defaults, nullptr);
    if (!scanned) {
      if (!failures.empty()) failures += "; ";
      failures += label + ": " + scanned.error();
      results.push_back(Json{{"ok", false}, {"vendor", label}, {"error", scanned.error()}});
      continue;
    }
    any_ok = true;
    if (const Json* found = protocol::member(*scanned, "hits"); found != nullptr && found->is_array()) {
      for (Json hit : *found) {
        // Each object hit is tagged with its item's label unless it already names a vendor, so the
        // merged list stays attributable.
        if (hit.is_object() && !hit.contains("vendor")) hit["vendor"] = label;
        hits.push_back(std::move(hit));
      }
    }
    results.push_back(Json{{"ok", true}, {"vendor", label}, {"data", std::move(*scanned)}});
  }
  // The batch fails only when no item succeeded, including when a stop ended it before any ran.
  // failures then reads like "label: error; label: error".
  if (!any_ok) return Failure("batch_scan failed for all vendors: " + failures);
  return Json{{"count", hits.size()}, {"hits", std::move(hits)}, {"results", std::move(results)}};
}

}  // namespace tessiva::scan
