// The scan of a range of motor IDs, as the vendors' scans share it: the transport, the range and
// the probe's wait read from the scan's fields, the range checked by the vendor's rule, a bus of
// the scan's own, one probe per ID, and the reply. A vendor gives its rules, its opener and its
// probe (vendors/<vendor>/scan.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/target.hpp"
#include "tessiva/scan/scan.hpp"
#include "tessiva/scan/tool_bus.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::scan {

// The IDs a scan walks, first to last, both included.
struct IdRange {
  std::uint16_t first;
  std::uint16_t last;
};

// One vendor's scan of an ID range.
struct RangeScanRules {
  Vendor vendor;
  // "start_id" and "end_id" when the fields give none.
  IdRange asked_by_default;
  // "timeout_ms", each probe's wait, when the fields give none.
  std::uint64_t default_timeout_ms;
  // The range walked, and reported, for the one asked, or the scan's refusal; checked before the
  // bus is opened. Null: the range as asked.
  std::expected<IdRange, std::string> (*walked)(IdRange asked) = nullptr;
  // After each probe: lets the bus and the motors settle before the next ID is asked.
  std::chrono::milliseconds pause{0};
};

// What one probe found: a hit, nothing, or the error that ends the scan (the hits so far go with
// it).
using Probed = std::expected<std::optional<Json>, std::string>;

// The scan: `open(transport, range)` gives the scan's own bus (std::expected<ToolBus<T>,
// std::string>, as owned() makes it of an opener's result; it may also start the nodes of the
// range), then `probe(T&, id, timeout)` is asked about each ID in order until the range ends or
// the op is stopped (its client gone). The bus is closed before the answer, on every path. The
// reply: "vendor", "transport", "count", "start_id", "end_id" (the range walked) and "hits", the
// probes' hits in ID order.
template <class Open, class Probe>
OpResult scan_range(const ScanArgs& args, const Target& target, const RangeScanRules& rules, Open&& open,
                    Probe&& probe) {
  const auto transport = args.transport_or(target.transport);
  if (!transport) return Failure(transport.error());
  IdRange range{args.u16_or("start_id", rules.asked_by_default.first),
                args.u16_or("end_id", rules.asked_by_default.last)};
  if (rules.walked != nullptr) {
    auto walked = rules.walked(range);
    if (!walked) return Failure(std::move(walked.error()));
    range = *walked;
  }
  const auto timeout = protocol::millis(args.wait_ms_or("timeout_ms", rules.default_timeout_ms));
  auto bus = open(*transport, range);
  if (!bus) return Failure(std::move(bus.error()));
  Json hits = Json::array();
  // Counted wider than an ID, so that a range ending at 0xFFFF ends.
  for (unsigned id = range.first; id <= range.last && !motor_core::op_stopped(); ++id) {
    Probed found = probe(**bus, static_cast<std::uint16_t>(id), timeout);
    if (!found) return Failure(std::move(found.error()));
    if (*found) hits.push_back(std::move(**found));
    if (rules.pause > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(rules.pause);
  }
  return Json{{"vendor", vendor_name(rules.vendor)}, {"transport", transport_name(*transport)},
              {"count", hits.size()},                {"start_id", range.first},
              {"end_id", range.last},                {"hits", std::move(hits)}};
}

}  // namespace tessiva::scan
