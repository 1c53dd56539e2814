// Maintenance ops through the bound motor's adapter (a vendor without the command is refused;
// every vendor has request_feedback).
#include "tessiva/ops/register_ops.hpp"

#include <cstdint>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace tessiva::ops {

namespace {

using session::SessionCtx;

Vendor motor_vendor(const SessionCtx& s) { return session::vendor_of(*s.motor); }
const vendors::VendorAdapter& bound_vendor(const SessionCtx& s) { return vendors::adapter_for(motor_vendor(s)); }

// Runs one of the adapter's maintenance commands, or refuses the op for the bound vendor.
OpResult maintenance(SessionCtx& s, std::string_view op, Done (*command)(SessionCtx&), Json ok) {
  if (command == nullptr) return Failure(not_supported(op, motor_vendor(s)));
  if (auto r = command(s); !r) return Failure(r.error());
  return ok;
}

// The time-out a motor is given by set_can_timeout_ms, in milliseconds.
std::expected<std::uint32_t, std::string> can_timeout_of(const Json& msg) {
  auto ms = protocol::strict_uint_or(msg, "timeout_ms", UINT32_MAX, 1000);
  if (!ms) return std::unexpected(std::move(ms.error()));
  return static_cast<std::uint32_t>(*ms);
}

}  // namespace

OpResult handle_clear_error(const OpArgs& a) {
  return maintenance(a.session, "clear_error", bound_vendor(a.session).clear_error, Json{{"cleared", true}});
}

// The session's bound motor is its target's vendor's (set_target closes the bus), so the mode the
// check read by the target's vendor is the mode of the motor it goes to.
OpResult handle_ensure_mode(const OpArgs& a, const ModeRequest& request) {
  SessionCtx& s = a.session;
  const auto ensure = bound_vendor(s).ensure_mode;
  if (ensure == nullptr) return Failure(not_supported("ensure_mode", motor_vendor(s)));
  if (!request.mode) return Failure(request.mode.error());
  if (auto r = ensure(s, *request.mode, request.timeout); !r) return Failure(r.error());
  return Json{{"ensured", true}};
}

// Acts only on a controller and a motor of the same vendor: the poll must drain the bus the
// motor is on. Every vendor has the command, so it is never refused.
OpResult handle_request_feedback(const OpArgs& a) {
  SessionCtx& s = a.session;
  if (!s.controller || session::vendor_of(*s.controller) != motor_vendor(s))
    return Failure(std::string(kMotorNotConnected));
  if (auto r = bound_vendor(s).request_feedback(s); !r) return Failure(r.error());
  return Json{{"requested", true}};
}

OpResult handle_store_parameters(const OpArgs& a) {
  return maintenance(a.session, "store_parameters", bound_vendor(a.session).store_parameters, Json{{"stored", true}});
}

OpResult handle_set_zero_position(const OpArgs& a) {
  return maintenance(a.session, "set_zero_position", bound_vendor(a.session).set_zero_position,
                     Json{{"zero_set", true}});
}

OpResult handle_set_active_report(const OpArgs& a, const bool& enabled) {
  SessionCtx& s = a.session;
  const auto set = bound_vendor(s).set_active_report;
  if (set == nullptr) return Failure(not_supported("set_active_report", motor_vendor(s)));
  if (auto r = set(s, enabled); !r) return Failure(r.error());
  return Json{{"active_report", enabled}};
}

OpResult handle_set_can_timeout_ms(const OpArgs& a, const std::uint32_t& ms) {
  SessionCtx& s = a.session;
  const auto set = bound_vendor(s).set_can_timeout_ms;
  if (set == nullptr) return Failure(not_supported("set_can_timeout_ms", motor_vendor(s)));
  return set(s, ms);
}

Checked<std::uint32_t> check_set_can_timeout_ms(const Json& request) { return can_timeout_of(request); }

// Only a JSON false switches the report off.
Checked<bool> check_set_active_report(const Json& request) { return protocol::bool_or(request, "enabled", true); }

Checked<ModeRequest> check_ensure_mode(const Json& request, const Target& target) {
  const auto parse = vendors::adapter_for(target.vendor).parse_mode;
  return ModeRequest{.mode = parse != nullptr ? parse(request) : Checked<std::uint8_t>(0),
                     .timeout = protocol::timeout_ms_or(request, 1000)};
}

}  // namespace tessiva::ops
