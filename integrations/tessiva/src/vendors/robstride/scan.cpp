// The RobStride scan: every ID of the range is pinged under each host ID in turn (optionally
// followed by a parameter read), with a progress event per step.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tessiva/protocol/environment.hpp"
#include "tessiva/protocol/id_list.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/robstride/tools.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "motor_vendors/robstride/robstride_protocol.hpp"
#include "motor_core/op_scope.hpp"
#include "motor_core/text.hpp"

namespace tessiva::vendors::robstride {
namespace {

constexpr std::uint16_t kDefaultHostIds[] = {0xFD, 0xFF, 0xFE, 0x00, 0xAA};
constexpr std::uint64_t kRobstrideProbeCeilingMs = 120;

// A host ID list's element: an integer below 65536; anything else is left out.
protocol::IdItem host_id_element(const Json& e) {
  if (const auto n = protocol::non_negative_integer(e); n && *n < 65536) return static_cast<std::uint16_t>(*n);
  return std::nullopt;
}

// "feedback_ids" as an array or a text, whatever of it reads as IDs; else the usual host IDs.
std::vector<std::uint16_t> robstride_host_ids(const scan::ScanArgs& args) {
  const Json* v = args.member("feedback_ids");
  if (v == nullptr || !(v->is_array() || v->is_string())) return {std::begin(kDefaultHostIds), std::end(kDefaultHostIds)};
  // Nothing refuses a lenient list.
  return *protocol::read_id_list(*v, {.refuse_bad_text = false, .element = host_id_element});
}

void debug_line(bool on, const std::string& line) {
  if (!on) return;
  const std::string text = "[tessiva] robstride scan " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string hex(std::uint64_t v) { return "0x" + motor_core::hex_upper(v); }

}  // namespace

OpResult cmd_scan_robstride_with_progress(const scan::ScanArgs& args, const Target& target, scan::ProgressSender* progress) {
  Target scan_target = target;
  if (auto channel = args.text("channel")) scan_target.channel = *channel;
  std::string model = args.text_or("model", target.model);
  // Unlike a target moving here, the scan replaces "auto" too: it adds motors, and the driver
  // builds none without a catalogue model.
  if (names_default_vendor_model(model) || model == "auto") model = kAdapter.moved_model;
  const auto transport = args.transport_or(target.transport);
  if (!transport) return Failure(transport.error());

  const std::uint16_t start = args.u16_or("start_id", motor_vendor_robstride::kMinMotorId);
  const std::uint16_t end = args.u16_or("end_id", motor_vendor_robstride::kMaxMotorId);
  const bool strict = args.bool_or("strict_timeout", false);
  std::uint64_t probe_ms = args.wait_ms_or("timeout_ms", kRobstrideProbeCeilingMs);
  if (!strict && probe_ms > kRobstrideProbeCeilingMs) probe_ms = kRobstrideProbeCeilingMs;
  const std::uint16_t param_id = args.u16_or("param_id", 0x7019);
  const bool read_param_fallback = args.bool_or("read_param_fallback", false);
  const bool scan_all = args.bool_or("scan_all_feedback_ids", false);
  if (end < start) return Failure(std::string("end_id must be >= start_id"));

  const std::vector<std::uint16_t> host_ids = robstride_host_ids(args);
  if (host_ids.empty()) return Failure(std::string("feedback_ids must not be empty"));
  for (auto id : host_ids)
    if (id > motor_vendor_robstride::kMaxHostId) return Failure("feedback_id out of range: " + hex(id));

  // Read once, as the scan starts, by the rule of every variable the server reads.
  const bool debug = protocol::debug_enabled();
  const auto probe_timeout = protocol::millis(probe_ms);
  Json host_list = Json::array();
  for (auto id : host_ids) host_list.push_back(id);

  scan::emit_scan_progress(progress, Json{{"vendor", "robstride"},
                                    {"phase", "start"},
                                    {"start_id", start},
                                    {"end_id", end},
                                    {"feedback_ids", host_list},
                                    {"model", model},
                                    {"probe_timeout_ms", probe_ms}});

  std::map<std::uint16_t, Json> hits;
  for (std::uint16_t fid : host_ids) {
    if (motor_core::op_stopped()) break;
    const std::size_t hits_before = hits.size();
    const std::string f = hex(fid);
    debug_line(debug, "fid=" + f + " open");
    auto controller = open_controller(scan_target, *transport, vendors::OpenFor::Tool);
    if (!controller) return Failure(controller.error());
    bool added_any = false;
    for (unsigned p = start; p <= end && !motor_core::op_stopped(); ++p) {
      const auto probe = static_cast<std::uint16_t>(p);
      if (hits.contains(probe)) continue;
      debug_line(debug, "probe=" + hex(probe) + " fid=" + f);
      scan::emit_scan_progress(progress, Json{{"vendor", "robstride"}, {"phase", "probe"}, {"probe", probe}, {"feedback_id", fid}});
      auto motor = (*controller)->add_motor(probe, fid, model);
      if (!motor) {
        debug_line(debug, "add_motor failed probe=" + hex(probe) + " fid=" + f + ": " + motor.error().text());
        scan::emit_scan_progress(progress, Json{{"vendor", "robstride"},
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
        scan::emit_scan_progress(progress, Json{{"vendor", "robstride"}, {"phase", "hit"}, {"hit", *hit}});
        hits.emplace(probe, std::move(*hit));
      } else {
        scan::emit_scan_progress(progress,
                           Json{{"vendor", "robstride"}, {"phase", "no_reply"}, {"probe", probe}, {"feedback_id", fid}});
      }
    }
    if (added_any) {
      debug_line(debug, "fid=" + f + " close_bus");
      (void)(*controller)->close_bus();
    }
    controller->reset();
    if (!scan_all && hits.size() > hits_before) break;
  }

  Json hit_list = Json::array();
  for (auto& [id, hit] : hits) hit_list.push_back(std::move(hit));
  scan::emit_scan_progress(progress, Json{{"vendor", "robstride"},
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

}  // namespace tessiva::vendors::robstride
