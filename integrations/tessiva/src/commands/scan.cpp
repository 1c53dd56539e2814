/*
 * Runs the "scan" op for each vendor and the "batch_scan" op, which fans one message out into
 * several scans. cmd_scan takes the vendor from the message or the defaults. Damiao goes to its
 * own scanner and RobStride to the progress-reporting scan with no sender; HexFellow, HighTorque
 * and MyActuator go to loops here that open a bus or controller, probe each ID in a range, collect
 * hits and close the bus. Range and timeout come from the message through as_u16 and
 * timeout_ms_field, each with a vendor default. Every scan answers with a JSON summary holding
 * "count" and "hits", which cmd_batch_scan merges across vendors.
 */
#include "tessiva/commands/scan.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessiva/text_case.hpp"
#include "tessiva/vendors/hightorque_ws.hpp"
#include "tessiva/vendors/transport_ws.hpp"
#include "tessiva/commands/common.hpp"
#include "tessiva/commands/scan_damiao.hpp"
#include "tessiva/commands/scan_support.hpp"
#include "motor_core/text.hpp"

namespace tessiva::commands {
namespace {

using namespace std::chrono_literals;
using scan_support::millis;
using scan_support::timeout_ms_field;

// ---- HexFellow -----------------------------------------------------------------------------

Json optional_u32(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The ID range defaults to 1..32 with 200 ms per probe. The range is passed to scan_ids as given,
// with no check here.
OpResult scan_hexfellow(const Json& msg, const Target& target, Transport transport) {
  const std::uint16_t start = as_u16(msg, "start_id", 1);
  const std::uint16_t end = as_u16(msg, "end_id", 32);
  const auto timeout = millis(timeout_ms_field(msg, "timeout_ms", 200));
  auto controller = vendors::open_hexfellow_controller(target, transport);
  if (!controller) return std::unexpected(controller.error());
  auto found = (*controller)->scan_ids(start, end, timeout);
  if (!found) return std::unexpected(found.error().text());
  Json hits = Json::array();
  // Each hit lists every field, and an absent one becomes JSON null through optional_u32, so all
  // hits have the same keys.
  for (const auto& h : *found)
    hits.push_back(Json{{"node_id", h.node_id},
                        {"sw_ver", optional_u32(h.sw_ver)},
                        {"peak_torque_raw", optional_u32(h.peak_torque_raw)},
                        {"kp_kd_factor_raw", optional_u32(h.kp_kd_factor_raw)},
                        {"dev_type", optional_u32(h.dev_type)}});
  (void)(*controller)->close_bus();
  return Json{{"vendor", "hexfellow"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},  {"start_id", start},
              {"end_id", end},         {"hits", std::move(hits)}};
}

// ---- HighTorque ----------------------------------------------------------------------------

constexpr std::uint8_t kHightorqueStatusRequest[8] = {0x17, 0x01, 0, 0, 0, 0, 0, 0};

// Folds any 16-bit ID into 1..127: 0 becomes 1 and 300 becomes 127.
std::uint16_t clamp_hightorque_id(std::uint16_t id) {
  if (id == 0) return 1;
  return id > 127 ? 127 : id;
}

// Both ends are clamped before they are compared. Start 0 and end 200 scan 1..127, while start 150
// and end 10 become 127 > 10 and are refused. The clamp also keeps end at most 127, so the
// uint16_t loop below ends.
OpResult scan_hightorque(const Json& msg, const Target& target, Transport transport) {
  const std::uint16_t start = clamp_hightorque_id(as_u16(msg, "start_id", 1));
  const std::uint16_t end = clamp_hightorque_id(as_u16(msg, "end_id", 32));
  if (start > end) return std::unexpected(std::string("invalid scan range after clamp (start_id > end_id)"));
  const auto timeout = millis(timeout_ms_field(msg, "timeout_ms", 80));
  auto bus = vendors::open_hightorque_bus(target, transport);
  if (!bus) return std::unexpected(bus.error());
  Json hits = Json::array();
  // Each ID is sent a status request and its reply awaited before the next one. A send or read
  // error ends the whole scan, but silence within the timeout only means no hit.
  for (std::uint16_t id = start; id <= end; ++id) {
    if (auto s = vendors::send_hightorque_ext(**bus, id, kHightorqueStatusRequest); !s)
      return std::unexpected(s.error());
    auto status = vendors::wait_hightorque_status_for_motor(**bus, id, timeout);
    if (!status) return std::unexpected(status.error());
    if (*status)
      hits.push_back(Json{{"motor_id", (*status)->motor_id},
                          {"pos_raw", (*status)->pos_raw},
                          {"vel_raw", (*status)->vel_raw},
                          {"tqe_raw", (*status)->tqe_raw}});
    // A short gap between probes, as in the MyActuator loop.
    std::this_thread::sleep_for(2ms);
  }
  (void)(*bus)->shutdown();
  return Json{{"vendor", "hightorque"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},   {"start_id", start},
              {"end_id", end},          {"hits", std::move(hits)}};
}

// ---- MyActuator ----------------------------------------------------------------------------

OpResult scan_myactuator(const Json& msg, const Target& target, Transport transport) {
  // MyActuator IDs are scanned only in 1..32. The start must lie in that range, while an end above
  // 32 is cut to 32: start 5 and end 40 probe 5..32 and report end_id 32.
  const std::uint16_t start = as_u16(msg, "start_id", 1);
  const std::uint16_t end = as_u16(msg, "end_id", 32);
  if (start < 1 || start > 32 || end < start || end == 0)
    return std::unexpected(std::string("invalid scan range: expected start in 1..32 and start<=end"));
  const auto timeout = millis(timeout_ms_field(msg, "timeout_ms", 100));
  const std::uint16_t last = end < 32 ? end : 32;
  auto controller = vendors::open_myactuator_controller(target, transport);
  if (!controller) return std::unexpected(controller.error());
  Json hits = Json::array();
  for (std::uint16_t id = start; id <= last; ++id) {
    // The feedback ID is fixed by the probe: 0x240 + id, so motor 3 is heard on 0x243.
    const auto feedback = static_cast<std::uint16_t>(0x240 + id);
    auto motor = (*controller)->add_motor(id, feedback, target.model);
    // A motor the controller refuses to add is skipped as a silent miss.
    if (!motor) continue;
    (void)(*motor)->request_version_date();
    // A hit requires a version date within the timeout; the result of sending the request is
    // ignored.
    if (auto version = (*motor)->await_version_date(timeout))
      hits.push_back(Json{{"probe", id}, {"motor_id", id}, {"feedback_id", feedback}, {"version", *version}});
    std::this_thread::sleep_for(3ms);
  }
  (void)(*controller)->close_bus();
  return Json{{"vendor", "myactuator"}, {"transport", std::string(transport_name(transport))},
              {"count", hits.size()},   {"start_id", start},
              {"end_id", last},         {"hits", std::move(hits)}};
}

// ---- RobStride -----------------------------------------------------------------------------

constexpr std::uint16_t kDefaultHostIds[] = {0xFD, 0xFF, 0xFE, 0x00, 0xAA};
// The per-probe timeout, in milliseconds, is capped at this value unless "strict_timeout" is set.
constexpr std::uint64_t kRobstrideProbeCeilingMs = 120;

// Linear search keeps the first occurrence and the order of entry.
void add_host_id(std::vector<std::uint16_t>& ids, std::uint16_t id) {
  for (auto x : ids)
    if (x == id) return;
  ids.push_back(id);
}

// The host IDs to try, in order. An array takes non-negative integers below 65536 and hex or
// decimal strings; a string is split on commas, with each trimmed piece parsed. Unusable entries
// are dropped silently, so a usable "feedback_ids" can still give an empty list. Any other type,
// or no member, gives the default list.
std::vector<std::uint16_t> robstride_host_ids(const Json& msg) {
  std::vector<std::uint16_t> ids;
  const Json* v = member(msg, "feedback_ids");
  if (v != nullptr && v->is_array()) {
    for (const Json& e : *v) {
      if (const auto n = scan_support::non_negative_integer(e)) {
        if (*n < 65536) add_host_id(ids, static_cast<std::uint16_t>(*n));
      } else if (e.is_string()) {
        if (auto n = parse_hex_or_dec(e.get_ref<const std::string&>())) add_host_id(ids, *n);
      }
    }
    return ids;
  }
  if (v != nullptr && v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = text.find(',', from);
      const std::string_view piece =
          trim_unicode(std::string_view(text).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (!piece.empty())
        if (auto n = parse_hex_or_dec(piece)) add_host_id(ids, *n);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    return ids;
  }
  for (auto id : kDefaultHostIds) ids.push_back(id);
  return ids;
}

// Flushed at once, so lines appear in order during a long scan.
void debug_line(bool on, const std::string& line) {
  if (!on) return;
  const std::string text = "[tessiva] robstride scan " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Upper-case hexadecimal with a "0x" prefix, used in debug lines and errors.
std::string hex(std::uint64_t v) { return "0x" + motor_core::hex_upper(v); }

}  // namespace

// A null sender makes this a no-op, and a failed send does not stop the scan.
void emit_scan_progress(ProgressSender* progress, Json data) {
  if (progress == nullptr) return;
  (void)progress->send(Json{{"type", "scan_progress"}, {"op", "scan"}, {"data", std::move(data)}});
}

// Model names "4340", "4340P" and "auto" are replaced with "rs-00" before any motor is added.
// Without "strict_timeout", a timeout_ms of 500 becomes 120, while 50 stays 50. Host IDs above 255
// are refused before any bus is opened.
OpResult cmd_scan_robstride_with_progress(const Json& message, const Target& target, ProgressSender* progress) {
  Target scan_target = target;
  if (auto channel = scan_support::string_field(message, "channel")) scan_target.channel = *channel;
  std::string model = scan_support::string_field(message, "model").value_or(target.model);
  if (model == "4340" || model == "4340P" || model == "auto") model = "rs-00";
  const auto transport = parse_transport_in_msg(message, target.transport);
  if (!transport) return std::unexpected(transport.error());

  const std::uint16_t start = as_u16(message, "start_id", 1);
  const std::uint16_t end = as_u16(message, "end_id", 255);
  const bool strict = scan_support::bool_field(message, "strict_timeout", false);
  std::uint64_t probe_ms = timeout_ms_field(message, "timeout_ms", kRobstrideProbeCeilingMs);
  if (!strict && probe_ms > kRobstrideProbeCeilingMs) probe_ms = kRobstrideProbeCeilingMs;
  const std::uint16_t param_id = as_u16(message, "param_id", 0x7019);
  const bool read_param_fallback = scan_support::bool_field(message, "read_param_fallback", false);
  const bool scan_all = scan_support::bool_field(message, "scan_all_feedback_ids", false);
  if (end < start) return std::unexpected(std::string("end_id must be >= start_id"));

  const std::vector<std::uint16_t> host_ids = robstride_host_ids(message);
  if (host_ids.empty()) return std::unexpected(std::string("feedback_ids must not be empty"));
  for (auto id : host_ids)
    if (id > 255) return std::unexpected("feedback_id out of range: " + hex(id));

  // Debug output is on whenever this environment variable is set, whatever its value.
  const bool debug = std::getenv("QUILLOMARIN_WS_DEBUG") != nullptr;
  const auto probe_timeout = millis(probe_ms);
  Json host_list = Json::array();
  for (auto id : host_ids) host_list.push_back(id);

  emit_scan_progress(progress, Json{{"vendor", "robstride"},
                                    {"phase", "start"},
                                    {"start_id", start},
                                    {"end_id", end},
                                    {"feedback_ids", host_list},
                                    {"model", model},
                                    {"probe_timeout_ms", probe_ms}});

  // Keyed by probe ID, so a probe found under one host ID is skipped under the later ones, and the
  // final list comes out sorted by probe.
  std::map<std::uint16_t, Json> hits;
  for (std::uint16_t fid : host_ids) {
    const std::size_t hits_before = hits.size();
    const std::string f = hex(fid);
    debug_line(debug, "fid=" + f + " open");
    // A fresh controller for each host ID. It is released through reset() at the end of the pass.
    auto controller = vendors::open_robstride_controller(scan_target, *transport);
    if (!controller) return std::unexpected(controller.error());
    bool added_any = false;
    // The loop variable is unsigned rather than uint16_t, so an end of 0xFFFF still ends instead
    // of wrapping back to 0.
    for (unsigned p = start; p <= end; ++p) {
      const auto probe = static_cast<std::uint16_t>(p);
      if (hits.contains(probe)) continue;
      debug_line(debug, "probe=" + hex(probe) + " fid=" + f);
      emit_scan_progress(progress, Json{{"vendor", "robstride"}, {"phase", "probe"}, {"probe", probe}, {"feedback_id", fid}});
      auto motor = (*controller)->add_motor(probe, fid, model);
      if (!motor) {
        debug_line(debug, "add_motor failed probe=" + hex(probe) + " fid=" + f + ": " + motor.error().text());
        emit_scan_progress(progress, Json{{"vendor", "robstride"},
                                          {"phase", "error"},
                                          {"probe", probe},
                                          {"feedback_id", fid},
                                          {"error", motor.error().text()}});
        continue;
      }
      added_any = true;
      std::optional<Json> hit;
      if (auto reply = (*motor)->ping_with_host_id(fid, probe_timeout)) {
        hit = Json{{"probe", probe},
                   {"via", "ping"},
                   {"feedback_id", fid},
                   {"device_id", reply->device_id},
                   {"responder_id", reply->responder_id}};
      } else if (read_param_fallback) {
        auto value = (*motor)->get_parameter_with_host_id(param_id, fid, probe_timeout);
        if (value && value->as_f32())
          hit = Json{{"probe", probe},
                     {"via", "read_param"},
                     {"feedback_id", fid},
                     {"param_id", "0x" + motor_core::hex_upper(param_id, 4)},
                     {"value", static_cast<double>(*value->as_f32())}};
      }
      if (hit) {
        emit_scan_progress(progress, Json{{"vendor", "robstride"}, {"phase", "hit"}, {"hit", *hit}});
        hits.emplace(probe, std::move(*hit));
      } else {
        emit_scan_progress(progress,
                           Json{{"vendor", "robstride"}, {"phase", "no_reply"}, {"probe", probe}, {"feedback_id", fid}});
      }
    }
    // The bus is closed only when at least one motor was added.
    if (added_any) {
      debug_line(debug, "fid=" + f + " close_bus");
      (void)(*controller)->close_bus();
    }
    controller->reset();
    // Unless "scan_all_feedback_ids" is set, scanning stops after the first host ID that found new
    // motors. The remaining host IDs are never tried.
    if (!scan_all && hits.size() > hits_before) break;
  }

  Json hit_list = Json::array();
  for (auto& [id, hit] : hits) hit_list.push_back(std::move(hit));
  emit_scan_progress(progress, Json{{"vendor", "robstride"},
                                    {"phase", "done"},
                                    {"count", hit_list.size()},
                                    {"start_id", start},
                                    {"end_id", end}});
  return Json{{"vendor", "robstride"},
              {"transport", std::string(transport_name(*transport))},
              {"count", hit_list.size()},
              {"start_id", start},
              {"end_id", end},
              {"feedback_ids", std::move(host_list)},
              {"model", model},
              {"probe_timeout_ms", probe_ms},
              {"read_param_fallback", read_param_fallback},
              {"scan_all_feedback_ids", scan_all},
              {"strict_timeout", strict},
              {"hits", std::move(hit_list)}};
}

// Damiao and RobStride read their own transport from the message. The other three have it parsed
// here, so a bad transport name fails before any bus is opened.
OpResult cmd_scan(const Json& request, const Target& defaults) {
  const auto vendor = parse_vendor_in_msg(request, defaults.vendor);
  if (!vendor) return std::unexpected(vendor.error());
  switch (*vendor) {
    case Vendor::Damiao:
      return cmd_scan_damiao(request, defaults);
    case Vendor::Robstride:
      return cmd_scan_robstride_with_progress(request, defaults, nullptr);
    case Vendor::Hexfellow:
    case Vendor::Hightorque:
    case Vendor::MyActuator:
      break;
  }
  const auto transport = parse_transport_in_msg(request, defaults.transport);
  if (!transport) return std::unexpected(transport.error());
  if (*vendor == Vendor::Hexfellow) return scan_hexfellow(request, defaults, *transport);
  if (*vendor == Vendor::Hightorque) return scan_hightorque(request, defaults, *transport);
  return scan_myactuator(request, defaults, *transport);
}

// ---- Batch ---------------------------------------------------------------------------------

namespace {

void merge_members(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// The first key present among "scans", "requests" and "items" is used, even if its value is not an
// array; in that case the "vendors" form is tried instead. Each element yields a copy of the
// message without those keys. A string becomes the vendor, an object is merged over the copy, and
// any other element keeps only the outer fields.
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
  // In the vendors form, each string vendor also merges the object member named after it, so
  // {"vendors":["robstride"],"robstride":{"end_id":16}} scans RobStride IDs 1..16.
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
  if (requests.empty()) return std::unexpected(std::string("batch_scan requires scans/requests/items or vendors"));
  Json hits = Json::array();
  Json results = Json::array();
  bool any_ok = false;
  std::string failures;
  // Scans run one after another. A failure is recorded in "results" and in the error text, and the
  // batch moves on to the next request.
  for (const Json& r : requests) {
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
        // Hits are tagged with the request's vendor label unless the scanner already set a vendor.
        if (hit.is_object() && !hit.contains("vendor")) hit["vendor"] = label;
        hits.push_back(std::move(hit));
      }
    }
    results.push_back(Json{{"ok", true}, {"vendor", label}, {"data", std::move(*scanned)}});
  }
  // The batch fails only when every scan failed. Partial failures show up in "results".
  if (!any_ok) return std::unexpected("batch_scan failed for all vendors: " + failures);
  return Json{{"count", hits.size()}, {"hits", std::move(hits)}, {"results", std::move(results)}};
}

}  // namespace tessiva::commands
