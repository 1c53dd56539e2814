// The Damiao scan: each ID is probed by reading its three limit registers (the model is guessed
// from them), falling back to feedback requests when no register answers.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/scan/range_scan.hpp"
#include "tessiva/vendors/damiao/scan_hints.hpp"
#include "tessiva/vendors/damiao/tools.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "motor_vendors/damiao/damiao_models.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::vendors::damiao {
namespace {

using motor_vendor_damiao::DamiaoController;
using motor_vendor_damiao::DamiaoMotor;
using namespace std::chrono_literals;

constexpr float kLimitTolerance = 0.2f;
constexpr int kFeedbackRounds = 20;
constexpr auto kFeedbackRoundPause = 20ms;
constexpr auto kProbePause = 2ms;

struct Attempt {
  std::uint16_t fid;
  const std::string* model;
};

Json register_hit(std::uint16_t probe, std::uint16_t fid, float pmax, float vmax, float tmax) {
  const auto names = motor_vendor_damiao::match_models_by_limits(pmax, vmax, tmax, kLimitTolerance);
  std::string guess;
  for (const auto& n : names) guess += (guess.empty() ? "" : ",") + n;
  if (guess.empty()) guess = "unknown";
  return Json{{"probe", probe},
              {"esc_id", probe},
              {"mst_id", fid},
              {"probe_feedback_id", fid},
              {"model_guess", guess},
              {"pmax", static_cast<double>(pmax)},
              {"vmax", static_cast<double>(vmax)},
              {"tmax", static_cast<double>(tmax)},
              {"detected_by", "registers"}};
}

Json feedback_hit(std::uint16_t probe, std::uint16_t fid, const motor_vendor_damiao::DamiaoFeedbackState& s) {
  return Json{{"probe", probe},
              {"esc_id", probe},
              {"mst_id", fid},
              {"probe_feedback_id", fid},
              {"status", static_cast<unsigned>(s.status_code)},
              {"pos", static_cast<double>(s.pos)},
              {"vel", static_cast<double>(s.vel)},
              {"torq", static_cast<double>(s.torq)},
              {"detected_by", "feedback"}};
}

// Register phase: the three limits of one attempt, or nothing when any read failed.
std::optional<Json> probe_registers(DamiaoMotor& motor, std::uint16_t probe, std::uint16_t fid,
                                    std::chrono::milliseconds timeout) {
  using namespace motor_vendor_damiao;
  // All three reads are made even after a failure, so a motor that dropped one request still
  // sees the others.
  const auto pmax = motor.get_register_f32(kRidPmax, timeout);
  const auto vmax = motor.get_register_f32(kRidVmax, timeout);
  const auto tmax = motor.get_register_f32(kRidTmax, timeout);
  if (!pmax || !vmax || !tmax) return std::nullopt;
  return register_hit(probe, fid, *pmax, *vmax, *tmax);
}

std::optional<Json> probe_feedback(DamiaoController& controller, DamiaoMotor& motor, std::uint16_t probe) {
  for (int round = 0; round < kFeedbackRounds && !motor_core::op_stopped(); ++round) {
    (void)motor.request_motor_feedback();
    (void)controller.poll_feedback_once();
    if (auto state = motor.latest_state()) return feedback_hit(probe, motor.feedback_id(), *state);
    std::this_thread::sleep_for(kFeedbackRoundPause);
  }
  return std::nullopt;
}

std::expected<scan::IdRange, std::string> walked(scan::IdRange asked) {
  if (asked.last < asked.first) return Failure(std::string("end_id must be >= start_id"));
  return asked;
}

constexpr scan::RangeScanRules kRules{
    .vendor = Vendor::Damiao, .asked_by_default = {1, 16}, .default_timeout_ms = 100, .walked = walked, .pause = kProbePause};

// One probe ID: the register phase over every attempt, then the feedback fallback.
std::optional<Json> probe_id(DamiaoController& controller, std::uint16_t probe, std::span<const Attempt> attempts,
                             std::chrono::milliseconds timeout, unsigned& fallback_hits) {
  // The core controller keeps one registration per motor ID and offers no way to drop it, so
  // only the first attempt that registers a probe ID can be asked anything: later attempts of
  // the same ID are refused by add_motor. That motor answers the feedback fallback too; the
  // Damiao motor claims state frames by the ID nibble in byte 0, whatever master ID it listens on.
  std::shared_ptr<DamiaoMotor> registered;
  for (const Attempt& a : attempts) {
    if (motor_core::op_stopped()) break;
    auto motor = controller.add_motor(probe, a.fid, *a.model);
    if (!motor) continue;
    if (!registered) registered = *motor;
    if (auto hit = probe_registers(**motor, probe, a.fid, timeout)) return hit;
  }
  bool fallback_tried = false;
  for (const Attempt& a : attempts) {
    if (motor_core::op_stopped()) break;
    std::shared_ptr<DamiaoMotor> motor;
    if (auto added = controller.add_motor(probe, a.fid, *a.model)) {
      motor = std::move(*added);
    } else if (registered && !fallback_tried) {
      motor = registered;
    } else {
      continue;
    }
    if (motor == registered) fallback_tried = true;
    if (auto hit = probe_feedback(controller, *motor, probe)) {
      ++fallback_hits;
      return hit;
    }
  }
  return std::nullopt;
}

}  // namespace

OpResult cmd_scan_damiao(const scan::ScanArgs& args, const Target& target) {
  const std::uint16_t feedback_base = args.u16_or("feedback_base", 16);
  const std::vector<std::string> models = build_scan_model_hints(target.model);
  auto open = [&](Transport transport, scan::IdRange) {
    return scan::owned(open_controller(target, transport, vendors::OpenFor::Tool));
  };
  unsigned fallback_hits = 0;
  auto probe = [&](DamiaoController& controller, std::uint16_t probe, std::chrono::milliseconds timeout) -> scan::Probed {
    std::vector<Attempt> attempts;
    for (std::uint16_t fid : build_scan_feedback_hints(feedback_base, probe))
      for (const auto& model : models) attempts.push_back({fid, &model});
    return probe_id(controller, probe, attempts, timeout, fallback_hits);
  };
  OpResult reply = scan::scan_range(args, target, kRules, open, probe);
  if (reply) (*reply)["fallback_hits"] = fallback_hits;
  return reply;
}

}  // namespace tessiva::vendors::damiao
