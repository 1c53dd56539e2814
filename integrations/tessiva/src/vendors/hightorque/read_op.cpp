// HighTorque's one-shot status read ("read"), on the session's bare bus.
#include "tessiva/vendors/hightorque/read_op.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/hightorque/frames.hpp"
#include "tessiva/vendors/hightorque/traits.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"

namespace tessiva::vendors::hightorque {

namespace {

namespace ht = motor_vendor_hightorque;
using protocol::timeout_ms_or;

OpResult failed(const motor_core::MotorError& e) { return Failure(e.text()); }

}  // namespace

OpResult handle_read(const OpArgs& a) {
  session::SessionCtx& s = a.session;
  if (!s.controller || !s.motor) return Failure(std::string(kMotorNotConnected));
  auto* bus = s.controller_as<BareBus>();
  auto* id = s.motor_as<MotorId>();
  if (bus == nullptr || id == nullptr) return Failure(std::string("read op is reserved for hightorque"));
  if (auto r = bus->bus->send(ht::encode_status_request(id->motor_id)); !r) return failed(r.error());
  // The op's own wait, cut to kMaxOpWaitMs like every single op's (the status wait's far larger
  // cap is the scans').
  auto st = wait_status(*bus->bus, id->motor_id, timeout_ms_or(a.request, 500));
  if (!st) return Failure(st.error());
  if (!*st) return Failure(std::string("hightorque read timeout"));
  const auto& r = **st;
  return Json{{"motor_id", r.motor_id},
              {"pos_raw", r.pos_raw},
              {"vel_raw", r.vel_raw},
              {"tqe_raw", r.tqe_raw},
              {"pos", static_cast<double>(ht::position_from_code(r.pos_raw))},
              {"vel", static_cast<double>(ht::velocity_from_code(r.vel_raw))},
              {"torq", static_cast<double>(ht::torque_from_code_by_division(r.tqe_raw))}};
}

}  // namespace tessiva::vendors::hightorque
