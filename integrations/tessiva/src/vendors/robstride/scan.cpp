// The RobStride scan: every ID of the range is pinged under each host ID in turn (optionally
// followed by a parameter read), with a progress event per step.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tessiva/protocol/environment.hpp"
#include "tessiva/protocol/id_list.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/tool_bus.hpp"
#include "tessiva/vendors/robstride/tools.hpp"
#include "tessiva/vendors/robstride/adapter.hpp"
#include "motor_vendors/robstride/robstride_protocol.hpp"
#include "motor_core/log_line.hpp"
#include "motor_core/op_scope.hpp"
#include "motor_core/text.hpp"

namespace tessiva::vendors::robstride {
namespace {

using motor_vendor_robstride::RobstrideController;
using motor_vendor_robstride::RobstrideMotor;

constexpr std::uint16_t kDefaultHostIds[] = {0xFD, 0xFF, 0xFE, 0x00, 0xAA};
constexpr std::uint64_t kRobstrideProbeCeilingMs = 120;

// What the scan reads from its fields, all of it before a bus is opened.
struct Plan {
  Target target;  // the session's, on the scan's channel
  std::string model;
  Transport transport = Transport::Auto;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool strict = false;
  std::uint64_t probe_ms = 0;
  std::uint16_t param_id = 0;
  bool read_param_fallback = false;
  bool scan_all = false;
  std::vector<std::uint16_t> host_ids;
};

// A host ID list's element: an integer below 65536; anything else is left out.
protocol::IdItem host_id_element(const Json& e) {
  if (const auto n = protocol::non_negative_integer(e); n && *n < 65536) return static_cast<std::uint16_t>(*n);
  return std::nullopt;
}

// "feedback_ids" as an array or a text, whatever of it reads as IDs; else the usual host IDs.
std::vector<std::uint16_t> host_ids(const scan::ScanArgs& args) {
  const Json* v = args.member("feedback_ids");
  if (v == nullptr || !(v->is_array() || v->is_string())) return {std::begin(kDefaultHostIds), std::end(kDefaultHostIds)};
  // Nothing refuses a lenient list.
  return *protocol::read_id_list(*v, {.refuse_bad_text = false, .element = host_id_element});
}

std::string hex(std::uint64_t v) { return "0x" + motor_core::hex_upper(v); }

std::expected<Plan, std::string> read_plan(const scan::ScanArgs& args, const Target& target) {
  Plan plan;
  plan.target = target;
  if (auto channel = args.text("channel")) plan.target.channel = *channel;
  plan.model = args.text_or("model", target.model);
  // Unlike a target moving here, the scan replaces "auto" too: it adds motors, and the driver
  // builds none without a catalogue model.
  if (names_default_vendor_model(plan.model) || plan.model == "auto") plan.model = kAdapter.moved_model;
  const auto transport = args.transport_or(target.transport);
  if (!transport) return Failure(transport.error());
  plan.transport = *transport;

  plan.start = args.u16_or("start_id", motor_vendor_robstride::kMinMotorId);
  plan.end = args.u16_or("end_id", motor_vendor_robstride::kMaxMotorId);
  plan.strict = args.bool_or("strict_timeout", false);
  plan.probe_ms = args.wait_ms_or("timeout_ms", kRobstrideProbeCeilingMs);
  if (!plan.strict && plan.probe_ms > kRobstrideProbeCeilingMs) plan.probe_ms = kRobstrideProbeCeilingMs;
  plan.param_id = args.u16_or("param_id", 0x7019);
  plan.read_param_fallback = args.bool_or("read_param_fallback", false);
  plan.scan_all = args.bool_or("scan_all_feedback_ids", false);
  if (plan.end < plan.start) return Failure(std::string("end_id must be >= start_id"));

  plan.host_ids = host_ids(args);
  if (plan.host_ids.empty()) return Failure(std::string("feedback_ids must not be empty"));
  for (auto id : plan.host_ids)
    if (id > motor_vendor_robstride::kMaxHostId) return Failure("feedback_id out of range: " + hex(id));
  return plan;
}

// Where the scan's steps go: progress events to the client (when the scan has a sink) and, while
// debug is on (read once, as the scan starts), lines on standard error.
class Report {
 public:
  explicit Report(scan::ProgressSender* progress) : progress_(progress), debug_(protocol::debug_enabled()) {}

  void event(std::string_view phase, Json fields) const {
    fields["vendor"] = "robstride";
    fields["phase"] = phase;
    scan::emit_scan_progress(progress_, std::move(fields));
  }

  void line(const std::string& text) const {
    if (!debug_) return;
    motor_core::log_line("[tessiva] robstride scan " + text);
  }

 private:
  scan::ProgressSender* progress_;
  bool debug_;
};

// What one motor answers: its ping under the host ID, else (when asked for) the parameter read.
std::optional<Json> probe_motor(RobstrideMotor& motor, std::uint16_t probe, std::uint16_t fid, const Plan& plan) {
  const auto timeout = protocol::millis(plan.probe_ms);
  if (auto reply = motor.ping_with_host_id(fid, timeout))
    return Json{{"probe", probe},
                {"via", "ping"},
                {"feedback_id", fid},
                {"device_id", reply->device_id},
                {"responder_id", reply->responder_id}};
  if (!plan.read_param_fallback) return std::nullopt;
  auto value = motor.get_parameter_with_host_id(plan.param_id, fid, timeout);
  if (!value || !value->as_f32()) return std::nullopt;
  return Json{{"probe", probe},
              {"via", "read_param"},
              {"feedback_id", fid},
              {"param_id", "0x" + motor_core::hex_upper(plan.param_id, 4)},
              {"value", static_cast<double>(*value->as_f32())}};
}

// One pass of the range under host ID `fid`, on a bus of its own, past the IDs already found.
Done scan_under_host(const Plan& plan, std::uint16_t fid, std::map<std::uint16_t, Json>& hits, const Report& report) {
  const std::string f = hex(fid);
  report.line("fid=" + f + " open");
  auto owned = scan::owned(open_controller(plan.target, plan.transport, vendors::OpenFor::Tool));
  if (!owned) return Failure(owned.error());
  auto& controller = *owned;
  bool added_any = false;
  for (unsigned p = plan.start; p <= plan.end && !motor_core::op_stopped(); ++p) {
    const auto probe = static_cast<std::uint16_t>(p);
    if (hits.contains(probe)) continue;
    report.line("probe=" + hex(probe) + " fid=" + f);
    report.event("probe", Json{{"probe", probe}, {"feedback_id", fid}});
    auto motor = controller->add_motor(probe, fid, plan.model);
    if (!motor) {
      report.line("add_motor failed probe=" + hex(probe) + " fid=" + f + ": " + motor.error().text());
      report.event("error", Json{{"probe", probe}, {"feedback_id", fid}, {"error", motor.error().text()}});
      continue;
    }
    added_any = true;
    if (auto hit = probe_motor(**motor, probe, fid, plan)) {
      report.event("hit", Json{{"hit", *hit}});
      hits.emplace(probe, std::move(*hit));
    } else {
      report.event("no_reply", Json{{"probe", probe}, {"feedback_id", fid}});
    }
  }
  if (added_any) report.line("fid=" + f + " close_bus");
  return {};
}

Json host_list(const Plan& plan) {
  Json list = Json::array();
  for (auto id : plan.host_ids) list.push_back(id);
  return list;
}

}  // namespace

OpResult cmd_scan_robstride_with_progress(const scan::ScanArgs& args, const Target& target, scan::ProgressSender* progress) {
  const auto plan = read_plan(args, target);
  if (!plan) return Failure(plan.error());
  const Report report(progress);
  report.event("start", Json{{"start_id", plan->start},
                             {"end_id", plan->end},
                             {"feedback_ids", host_list(*plan)},
                             {"model", plan->model},
                             {"probe_timeout_ms", plan->probe_ms}});

  // Host IDs are tried in order, until one finds a motor unless every one is asked for.
  std::map<std::uint16_t, Json> hits;
  for (std::uint16_t fid : plan->host_ids) {
    if (motor_core::op_stopped()) break;
    const std::size_t hits_before = hits.size();
    if (auto pass = scan_under_host(*plan, fid, hits, report); !pass) return Failure(pass.error());
    if (!plan->scan_all && hits.size() > hits_before) break;
  }

  Json hit_list = Json::array();
  for (auto& [id, hit] : hits) hit_list.push_back(std::move(hit));
  report.event("done", Json{{"count", hit_list.size()}, {"start_id", plan->start}, {"end_id", plan->end}});
  return Json{{"vendor", "robstride"},
              {"transport", transport_name(plan->transport)},
              {"count", hit_list.size()},
              {"start_id", plan->start},
              {"end_id", plan->end},
              {"feedback_ids", host_list(*plan)},
              {"model", plan->model},
              {"probe_timeout_ms", plan->probe_ms},
              {"read_param_fallback", plan->read_param_fallback},
              {"scan_all_feedback_ids", plan->scan_all},
              {"strict_timeout", plan->strict},
              {"hits", std::move(hit_list)}};
}

}  // namespace tessiva::vendors::robstride
