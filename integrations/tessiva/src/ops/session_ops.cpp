// The connection family's ops on the session: ping, stop, enable, disable, status, state_once,
// shutdown, close_bus, set_target, the stream switches and the one-shot feedback poll.
#include "tessiva/ops/session_ops.hpp"

#include "tessiva/ops/param_stream.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::ops {

namespace {

using session::SessionCtx;

// Dereferences s.motor, so every caller must already know a motor is bound; the adapter returned
// is the bound motor's vendor's, which may differ from the target's vendor.
const vendors::VendorAdapter& bound_vendor(const SessionCtx& s) {
  return vendors::adapter_for(session::vendor_of(*s.motor));
}

// Connects on demand, then switches every motor; the active command is cleared only after
// enable_all succeeds, so a failed switch leaves it in place. The two errors differ in type:
// ensure_connected's is already text, while enable_all's needs text().
OpResult enable(SessionCtx& s, bool on) {
  if (auto r = s.ensure_connected(); !r) return Failure(r.error());
  if (auto r = s.enable_all(on); !r) return Failure(r.error().text());
  s.clear_active();
  return on ? Json{{"enabled", true}} : Json{{"disabled", true}};
}

// The stream switches differ only in the vendor they insist on.
OpResult param_stream(const OpArgs& a, std::optional<Vendor> required) {
  SessionCtx& s = a.session;
  // A missing or non-boolean "enabled" counts as false, so such a request switches the stream off.
  const bool enabling = protocol::bool_or(a.request, "enabled", false);
  Vendor v;
  // Switching on needs a live bus and a bound motor whose adapter can read parameters; a
  // vendor-specific switch also refuses a motor of any other vendor.
  if (enabling) {
    if (auto r = s.ensure_connected(); !r) return Failure(r.error());
    if (!s.motor) return Failure(std::string(kMotorNotConnected));
    v = session::vendor_of(*s.motor);
    if (vendors::adapter_for(v).read_param == nullptr)
      return Failure("param_stream is supported for " + vendors::param_stream_vendors());
    if (required && *required != v) {
      const std::string name(vendor_name(*required));
      return Failure(name + "_param_stream requires vendor=" + name);
    }
  } else {
    // Switching off touches no bus: the vendor used is the required one or, failing that, the
    // target's.
    v = required.value_or(s.target.vendor);
  }
  ParamStream& stream = a.param_stream;
  if (auto r = stream.apply_message(a.request, a.dt_ms, v); !r) return Failure(r.error());
  // The reply shows the stream as apply_message left it, with its interval derived from the tick
  // period a.dt_ms.
  return Json{{"enabled", stream.enabled},
              {"vendor", vendor_name(v)},
              {"interval_ms", stream.interval_ms(a.dt_ms)},
              {"timeout_ms", stream.timeout_ms},
              {"params", stream.ids}};
}

}  // namespace

// Only a vendor whose adapter pings on the bus opens it; the others answer at once.
OpResult handle_ping(const OpArgs& a) {
  SessionCtx& s = a.session;
  const Vendor v = s.target.vendor;
  const vendors::VendorAdapter& vendor = vendors::adapter_for(v);
  // This answer needs no connection and names the target's vendor, not the bound motor's.
  if (vendor.ping == nullptr) return Json{{"pong", true}, {"vendor", vendor_name(v)}};
  // The wait is read only from an unsigned integer literal, so a negative or fractional timeout_ms
  // falls back to 200 ms; op_wait then caps it.
  return vendor.ping(s, protocol::op_wait(protocol::unsigned_literal(a.request, "timeout_ms").value_or(200)));
}

OpResult handle_stop(const OpArgs& a) {
  SessionCtx& s = a.session;
  // Cleared before anything is sent: even a failed stop must not leave the tick re-sending motion.
  s.clear_active();
  // With no motor bound, nothing is sent and bound_vendor is not reached; the reply is the same as
  // a successful stop.
  if (!s.motor) return Json{{"stopped", true}};
  if (auto r = bound_vendor(s).stop(s); !r) return Failure(r.error());
  return Json{{"stopped", true}};
}

OpResult handle_enable(const OpArgs& a) { return enable(a.session, true); }
OpResult handle_disable(const OpArgs& a) { return enable(a.session, false); }

OpResult handle_state_once(const OpArgs& a) {
  SessionCtx& s = a.session;
  // The snapshot is built only after ensure_connected has succeeded.
  if (auto r = s.ensure_connected(); !r) return Failure(r.error());
  auto snap = s.build_state_snapshot();
  if (!snap) return Failure(snap.error());
  return Json{{"state", std::move(*snap)}};
}

OpResult handle_status(const OpArgs& a) {
  SessionCtx& s = a.session;
  if (auto r = s.ensure_connected(); !r) return Failure(r.error());
  // Refuses unless the controller and the motor both exist and share a vendor, which also keeps
  // bound_vendor from dereferencing a missing motor.
  if (!s.controller || !s.motor || session::vendor_of(*s.controller) != session::vendor_of(*s.motor))
    return Failure(std::string(kMotorNotConnected));
  // before_status is optional per adapter; when it is present, its failure ends the op before any
  // state is read.
  if (const auto before = bound_vendor(s).before_status)
    if (auto r = before(s); !r) return Failure(r.error());
  // Delegates so that status and state_once reply with the same shape.
  return handle_state_once(a);
}

OpResult handle_shutdown(const OpArgs& a) {
  SessionCtx& s = a.session;
  // The active command is cleared only after a successful shutdown.
  if (auto r = s.shutdown(); !r) return Failure(r.error().text());
  s.clear_active();
  return Json{{"shutdown", true}};
}

OpResult handle_close_bus(const OpArgs& a) {
  // Always succeeds, whether or not a bus is open.
  a.session.disconnect();
  return Json{{"closed", true}};
}

OpResult handle_set_target(const OpArgs& a) {
  SessionCtx& s = a.session;
  const Json& request = a.request;
  // Edits a copy: every refusal below returns before the session is touched, so a bad request
  // leaves the old target and the open bus as they were.
  Target t = s.target;
  // A vendor member that is not a string is ignored rather than refused; an unknown vendor name is
  // refused.
  if (const std::string* name = protocol::text_member(request, "vendor")) {
    auto v = vendor_from_str(*name);
    if (!v) return Failure(v.error());
    t.vendor = *v;
  }
  auto transport = protocol::parse_transport_in_msg(request, t.transport);
  if (!transport) return Failure(transport.error());
  t.transport = *transport;
  // Non-string channel, serial_port or model members are ignored; serial_baud is taken only from
  // an unsigned integer literal.
  if (const std::string* v = protocol::text_member(request, "channel")) t.channel = *v;
  if (const std::string* v = protocol::text_member(request, "serial_port")) t.serial_port = *v;
  if (const std::string* v = protocol::text_member(request, "model")) t.model = *v;
  if (auto baud = protocol::unsigned_literal(request, "serial_baud")) t.serial_baud = static_cast<std::uint32_t>(*baud);
  // The IDs choose which motor later ops command: one that cannot be read as asked is refused,
  // and the target stays as it was.
  auto motor_id = protocol::strict_id_or(request, "motor_id", t.motor_id);
  if (!motor_id) return Failure(std::move(motor_id.error()));
  auto feedback_id = protocol::strict_id_or(request, "feedback_id", t.feedback_id);
  if (!feedback_id) return Failure(std::move(feedback_id.error()));
  // Both IDs are assigned only after both have parsed. For example, a valid motor_id with
  // feedback_id "0xZZ" changes neither ID.
  t.motor_id = *motor_id;
  t.feedback_id = *feedback_id;

  // A target carried over from the default vendor's setup gets the new vendor's usual model and
  // feedback ID.
  vendors::carry_over_defaults(t.vendor, t.model, t.feedback_id);

  // The bus is closed and the active command dropped when the new target is stored, so nothing
  // opened or queued for the old target carries over.
  s.disconnect();
  s.target = std::move(t);
  s.clear_active();
  const Target& n = s.target;
  return Json{{"vendor", vendor_name(n.vendor)},
              {"transport", transport_name(n.transport)},
              {"channel", n.channel},
              {"serial_port", n.serial_port},
              {"serial_baud", n.serial_baud},
              {"model", n.model},
              {"motor_id", n.motor_id},
              {"feedback_id", n.feedback_id}};
}

OpResult handle_state_stream(const OpArgs& a) {
  // A missing or non-boolean "enabled" turns the state stream off.
  a.state_stream = protocol::bool_or(a.request, "enabled", false);
  return Json{{"enabled", a.state_stream}};
}

OpResult handle_param_stream(const OpArgs& a) { return param_stream(a, std::nullopt); }
OpResult handle_vendor_param_stream(const OpArgs& a, Vendor required) { return param_stream(a, required); }

OpResult handle_poll_feedback_once(const OpArgs& a) {
  SessionCtx& s = a.session;
  // Connects first; the poll's error carries its message in text().
  if (auto r = s.ensure_connected(); !r) return Failure(r.error());
  if (auto r = s.poll_feedback_once(); !r) return Failure(r.error().text());
  return Json{{"polled", true}};
}

}  // namespace tessiva::ops
