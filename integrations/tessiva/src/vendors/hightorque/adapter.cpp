// What the server does with HighTorque motors over its bare bus: MIT and velocity frames, the
// stop frame, and a status request answered within the driver's kLiveStateTimeout for the state
// snapshot.
#include "tessiva/vendors/hightorque/adapter.hpp"
#include "tessiva/vendors/hightorque/traits.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/vendors/hightorque/read_op.hpp"

#include "tessiva/vendors/hightorque/tools.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

namespace tessiva::vendors::hightorque {

namespace {

using session::SessionCtx;
namespace ht = motor_vendor_hightorque;

// This reads the MotorId stored by connect without a check, so it presumes the session is
// connected as HighTorque.
std::uint16_t motor_id(SessionCtx& s) { return s.motor_as<MotorId>()->motor_id; }

// The session's bare bus, or nullptr when its controller is another vendor's.
motor_core::CanBus* bus(SessionCtx& s) {
  auto* b = s.controller_as<BareBus>();
  return b != nullptr ? b->bus.get() : nullptr;
}

// This fails with kMotorNotConnected when the session holds no bare bus; otherwise it returns the
// bus's own send result.
Done send(SessionCtx& s, const motor_core::CanFrame& frame) {
  motor_core::CanBus* b = bus(s);
  if (b == nullptr) return Failure(std::string(kMotorNotConnected));
  return as_done(b->send(frame));
}

// No driver controller is made. The session holds the raw bus plus a MotorId taken from the
// target, and every frame is encoded from that ID at send time.
Done connect(SessionCtx& s) {
  const Target& t = s.target;
  auto b = open_bus(t, t.transport, OpenFor::Session);
  if (!b) return Failure(b.error());
  s.controller = session::ControllerHandle(BareBus{std::move(*b)});
  s.motor = session::MotorHandle(MotorId{t.motor_id});
  return {};
}

// pos_vel and force_pos are refused. An MIT frame carries only pos, vel and tau, so the command's
// kp and kd are not sent.
Done motion(SessionCtx& s, const session::ActiveCommand& command, std::string_view, std::chrono::milliseconds) {
  if (std::holds_alternative<session::PosVelCommand>(command))
    return Failure(not_supported("pos_vel", Vendor::Hightorque));
  if (std::holds_alternative<session::ForcePosCommand>(command))
    return Failure(not_supported("force_pos", Vendor::Hightorque));
  if (const auto* c = std::get_if<session::MitCommand>(&command))
    return send(s, ht::encode_mit(motor_id(s), c->pos, c->vel, c->tau));
  // Every other alternative seen here is handled above. Anything besides a VelCommand would make
  // std::get throw bad_variant_access.
  return send(s, ht::encode_vel_zero_end(motor_id(s), std::get<session::VelCommand>(command).vel));
}

// Resend refuses the same two commands as motion, under one shared message.
Done resend(SessionCtx& s, const session::ActiveCommand& command) {
  if (const auto* c = std::get_if<session::MitCommand>(&command))
    return send(s, ht::encode_mit(motor_id(s), c->pos, c->vel, c->tau));
  if (const auto* c = std::get_if<session::VelCommand>(&command))
    return send(s, ht::encode_vel_zero_end(motor_id(s), c->vel));
  return Failure(std::string("pos_vel/force_pos are not supported for hightorque"));
}

// Without the bare bus there is nothing to stop.
Done stop(SessionCtx& s) {
  if (bus(s) == nullptr) return {};
  return send(s, ht::encode_stop(motor_id(s)));
}

std::expected<Json, std::string> state(SessionCtx& s) {
  // The bus is dereferenced without a check, so the session must already hold a bare bus.
  motor_core::CanBus& b = *bus(s);
  // A lost request only means no reply; the wait below tells that.
  (void)b.send(ht::encode_status_request(motor_id(s)));
  auto r = wait_status(b, motor_id(s), ht::kLiveStateTimeout);
  // A failed wait and a wait with no status reply both give has_value false rather than a failure.
  if (!r || !*r) return Json{{"has_value", false}, {"vendor", "hightorque"}};
  const RawStatus& st = **r;
  // The raw codes are reported beside their converted values. Torque uses the division conversion,
  // and status_code is always 0.
  return Json{{"has_value", true},
              {"vendor", "hightorque"},
              {"motor_id", st.motor_id},
              {"pos_raw", st.pos_raw},
              {"vel_raw", st.vel_raw},
              {"tqe_raw", st.tqe_raw},
              {"pos", f32(ht::position_from_code(st.pos_raw))},
              {"vel", f32(ht::velocity_from_code(st.vel_raw))},
              {"torq", f32(ht::torque_from_code_by_division(st.tqe_raw))},
              {"status_code", 0}};
}

// The reply is left on the bus for the next read.
Done request_feedback(SessionCtx& s) { return send(s, ht::encode_status_request(motor_id(s))); }

constexpr std::string_view kTransports[] = {"auto", "socketcan"};
constexpr std::string_view kModes[] = {"mit", "pos_vel", "vel", "force_pos"};
// The unified ops have no enable or disable.
constexpr std::string_view kOpsUnified[] = {"scan", "stop", "state_once", "status", "verify"};

}  // namespace

namespace {

// One vendor-specific op, "read", is registered as auxiliary and advertised, with handle_read run
// through ops::unchecked_op.
constexpr OpEntry kOwnOps[] = {
    {.op = "read",
     .family = Family::Auxiliary,
     .handler = ops::unchecked_op<handle_read>,
     .advertised = Advertised::Yes},
};

}  // namespace

// Only connect, motion, resend, stop, state and request_feedback act on the session's bus here.
// Scan and verify go through the tool functions, and the scan reports no progress.
const VendorAdapter kAdapter{
    .vendor = Vendor::Hightorque,
    .moved_model = "hightorque",
    .moved_feedback_id = 1,
    .capabilities = {kTransports, kModes, kOpsUnified},
    .connect = connect,
    .motion = motion,
    .resend = resend,
    .stop = stop,
    .state = state,
    .before_status = nullptr,
    .ping = nullptr,
    .read_param = nullptr,
    .stream_ids = nullptr,
    .clear_error = nullptr,
    .parse_mode = nullptr,
    .ensure_mode = nullptr,
    .request_feedback = request_feedback,
    .store_parameters = nullptr,
    .set_zero_position = nullptr,
    .set_can_timeout_ms = nullptr,
    .scan_shares_bus = false,
    .scan = without_progress<scan_hightorque>,
    .verify = verify_hightorque,
    .set_id = nullptr,
    .ops = kOwnOps,
};

}  // namespace tessiva::vendors::hightorque
