// The motion ops: read the request once (the command's numbers with their defaults, "continuous"
// and the mode switch's wait), hand the command to the bound motor's adapter, then set or clear
// the active command.
#include "tessiva/ops/motion_ops.hpp"

#include <array>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::ops {

namespace {

struct Number {
  std::string_view key;
  float fallback;
};

// Every number an op reads, in the order they are checked (the first refusal is the reply).
// "pos_vel" also names the position-loop gains, which only some vendors' motors are given: a gain
// the op would refuse on one vendor is refused on all of them.
constexpr std::array<Number, 5> kMitNumbers{{{"pos", 0.0f}, {"vel", 0.0f}, {"kp", 30.0f}, {"kd", 1.0f}, {"tau", 0.0f}}};
constexpr std::array<Number, 1> kVelNumbers{{{"vel", 0.0f}}};
// "loc_kp" comes last, read on its own: whether it is given matters.
constexpr std::array<Number, 3> kPosVelNumbers{{{"pos", 0.0f}, {"kp", 30.0f}, {"vlim", 1.0f}}};
constexpr std::array<Number, 3> kForcePosNumbers{{{"pos", 0.0f}, {"vlim", 1.0f}, {"ratio", 0.3f}}};

template <std::size_t N>
std::expected<std::array<float, N>, std::string> read_numbers(const Json& msg, const std::array<Number, N>& numbers) {
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = protocol::strict_f32_or(msg, numbers[i].key, numbers[i].fallback);
    if (!v) return std::unexpected(std::move(v.error()));
    out[i] = *v;
  }
  return out;
}

// The command a motion op stands for, with every number it uses read once with its default, or
// the refusal of a number that cannot be sent as asked.
std::expected<session::ActiveCommand, std::string> read_numbers_of(std::string_view op, const Json& msg) {
  if (op == "mit") {
    auto n = read_numbers(msg, kMitNumbers);
    if (!n) return std::unexpected(std::move(n.error()));
    return session::MitCommand{(*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4]};
  }
  if (op == "vel") {
    auto n = read_numbers(msg, kVelNumbers);
    if (!n) return std::unexpected(std::move(n.error()));
    return session::VelCommand{(*n)[0]};
  }
  if (op == "pos_vel") {
    auto n = read_numbers(msg, kPosVelNumbers);
    if (!n) return std::unexpected(std::move(n.error()));
    auto loc_kp = protocol::strict_f32(msg, "loc_kp");
    if (!loc_kp) return std::unexpected(std::move(loc_kp.error()));
    return session::PosVelCommand{.pos = (*n)[0], .vlim = (*n)[2], .kp = (*n)[1], .loc_kp = *loc_kp};
  }
  auto n = read_numbers(msg, kForcePosNumbers);
  if (!n) return std::unexpected(std::move(n.error()));
  return session::ForcePosCommand{(*n)[0], (*n)[1], (*n)[2]};
}

// The numbers first (the first refusal is the reply), then the two members that never refuse.
Checked<MotionRequest> read_motion(std::string_view op, const Json& msg) {
  auto command = read_numbers_of(op, msg);
  if (!command) return std::unexpected(std::move(command.error()));
  return MotionRequest{.command = std::move(*command),
                       .continuous = protocol::bool_or(msg, "continuous", false),
                       .mode_wait = protocol::op_wait(protocol::non_negative_or(msg, "ensure_timeout_ms", 1000))};
}

// `op` is the canonical name: replies and refusals use it whatever alias was sent.
OpResult motion(const OpArgs& a, std::string_view op, const MotionRequest& m) {
  session::SessionCtx& s = a.session;
  const vendors::VendorAdapter& vendor = vendors::adapter_for(session::vendor_of(*s.motor));
  if (auto r = vendor.motion(s, m.command, op, m.mode_wait); !r) return Failure(r.error());
  if (m.continuous) s.active = m.command;
  else s.clear_active();
  return Json{{"op", std::string(op)}, {"continuous", m.continuous}};
}

}  // namespace

OpResult handle_mit(const OpArgs& a, const MotionRequest& m) { return motion(a, "mit", m); }
OpResult handle_vel(const OpArgs& a, const MotionRequest& m) { return motion(a, "vel", m); }
OpResult handle_pos_vel(const OpArgs& a, const MotionRequest& m) { return motion(a, "pos_vel", m); }
OpResult handle_force_pos(const OpArgs& a, const MotionRequest& m) { return motion(a, "force_pos", m); }

Checked<MotionRequest> check_mit(const Json& request) { return read_motion("mit", request); }
Checked<MotionRequest> check_vel(const Json& request) { return read_motion("vel", request); }
Checked<MotionRequest> check_pos_vel(const Json& request) { return read_motion("pos_vel", request); }
Checked<MotionRequest> check_force_pos(const Json& request) { return read_motion("force_pos", request); }

}  // namespace tessiva::ops
