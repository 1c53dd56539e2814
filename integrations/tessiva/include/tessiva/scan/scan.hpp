// The scan and batch-scan tools, and what the vendors' scans share.
//
// A scan opens its own controller or bus from the session's target (read-only defaults), probes
// an ID range and closes what it opened before answering; it never touches the session. A scan
// may report each step through a progress sink (its adapter says so); the connection then runs it
// on a thread of its own and forwards the events to its client. Each vendor's scan is declared in
// its own folder (vendors/<vendor>/tools.hpp) and reached through its adapter.
//
// Inside a stopped op scope (motor_core/op_scope.hpp: its client is gone) a scan ends at its next
// probe, closes what it opened and answers with what it found so far, which nobody reads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"

namespace tessiva::scan {

// The sending end of a connection's unbounded progress channel. send() may be called from any
// thread.
class ProgressSender {
 public:
  virtual ~ProgressSender() = default;
  // False when the receiving end has gone; the value is then dropped and the scan goes on.
  virtual bool send(Json value) = 0;
};

// The fields one scan reads. A "scan" request is read as it is. A batch item is read as the
// batch request with the item laid over it: the item's own members first (an item object, or
// the object the request keeps under the vendor's name), then the vendor name the list gave,
// then the request's members less its batch lists. What the scan falls back to beyond that is
// the session's target, which the scan is handed beside these fields.
//
// A view: it points into the request, which must outlive it.
class ScanArgs {
 public:
  explicit ScanArgs(const Json& request) : request_(&request) {}

  // The member `key` by the order above, or nullptr.
  const Json* member(std::string_view key) const;
  // The request_fields rules (text_member, text_or, bool_or, as_u16, scan_wait_ms,
  // parse_transport_in_msg) applied to that member; not for "vendor", read by vendor_or().
  const std::string* text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string_view fallback) const;
  bool bool_or(std::string_view key, bool fallback) const;
  std::uint16_t u16_or(std::string_view key, std::uint16_t fallback) const;
  std::uint64_t wait_ms_or(std::string_view key, std::uint64_t fallback) const;
  std::expected<Transport, std::string> transport_or(Transport fallback) const;

  // The scan's vendor: a string "vendor" is parsed (its error returned); any other type, or
  // none, gives `fallback`.
  std::expected<Vendor, std::string> vendor_or(Vendor fallback) const;
  // A batch result's "vendor": the "vendor" text as written, or "unknown".
  std::string label() const;

 private:
  friend std::vector<ScanArgs> batch_items(const Json& request);
  // The object whose member `key` is read (the item's or the request's); an empty object when
  // neither has it or the request's is dropped. Not for "vendor", which a list may give bare.
  const Json& holder(std::string_view key) const;

  const Json* request_;
  const Json* own_ = nullptr;    // the item's own members
  const Json* named_ = nullptr;  // the vendor name the list gave
  std::span<const std::string_view> dropped_;
};

// The items of a "batch_scan": the first of "scans", "requests", "items" that the request has
// (each element a vendor name, an object of fields or anything else: the request's own vendor),
// when it is a list; else each vendor name of "vendors", with the object the request keeps under
// that name. Empty when none of these gives a list.
std::vector<ScanArgs> batch_items(const Json& request);

// Every scan a "scan" or "batch_scan" request may run, with the vendor each reads: the batch items
// when any of "vendors", "scans", "requests", "items" is a list, else the request as one scan. The
// release of the session's bus before a scan decides by this.
std::vector<ScanArgs> scans_requested(const Json& request);

// One scan: its vendor's scan through the adapter, reporting to `progress` where that scan does.
OpResult run_scan(const ScanArgs& args, const Target& defaults, ProgressSender* progress);

// "scan": the vendor's scan (the request's "vendor", else the session's), through its adapter,
// reporting its steps to `progress` where the vendor's scan does (null: nowhere). The one entry
// of every scan, on the connection's thread or on one of its own.
OpResult cmd_scan_with_progress(const Json& request, const Target& defaults, ProgressSender* progress);
OpResult cmd_scan(const Json& request, const Target& defaults);

// Whether the scan a request asks for reports progress: read by the same rule as the scan's own.
bool scan_reports_progress(const Json& request, const Target& defaults);

// "batch_scan": one scan per listed vendor or request, answers merged.
OpResult cmd_batch_scan(const Json& request, const Target& defaults);

// Wraps `data` as {"type": "scan_progress", "op": "scan", "data": data} and hands it to the sink;
// without a sink, or once the receiver has gone, the event is dropped.
void emit_scan_progress(ProgressSender* progress, Json data);

}  // namespace tessiva::scan
