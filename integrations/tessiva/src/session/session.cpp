// The session's lifecycle (lazy open, close, controller-wide commands) and its tick work, which
// it hands to the vendor adapter of its target or of its bound motor.
#include "tessiva/session/session.hpp"

#include <algorithm>
#include <utility>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "motor_core/text.hpp"

namespace tessiva::session {

// The model is trimmed and ASCII-lower-cased before the check, so " Auto ", "ALL" and "*" all
// count as auto. An empty or blank model counts too, and for such a model the Damiao connect binds
// no motor.
bool SessionCtx::model_is_auto(std::string_view model) {
  const std::string t = motor_core::to_lower_ascii(motor_core::trim_unicode(model));
  return t.empty() || t == "*" || t == "all" || t == "auto";
}

std::optional<Vendor> SessionCtx::controller_vendor() const {
  if (!controller) return std::nullopt;
  return vendor_of(*controller);
}

// The active command and the motor handle are dropped before the controller is taken out. Nothing
// then refers to a controller that is closing. The status from close_bus is ignored.
void SessionCtx::disconnect() {
  active.reset();
  motor.reset();
  auto c = std::exchange(controller, std::nullopt);
  // Closing never disables the motors: a client that drops its connection must not make a
  // loaded joint go limp.
  if (c) (void)c->close_bus();
}

// An open controller is kept as it is. Otherwise any leftover command or motor handle is cleared
// first, and then the adapter of the target's vendor opens a new controller.
std::expected<void, std::string> SessionCtx::ensure_connected() {
  if (controller) return {};
  disconnect();
  return vendors::adapter_for(target.vendor).connect(*this);
}

// With no controller these calls do nothing and return a default Status.
motor_core::Status SessionCtx::enable_all(bool enable) {
  if (!controller) return {};
  return enable ? controller->enable_all() : controller->disable_all();
}

motor_core::Status SessionCtx::poll_feedback_once() {
  if (!controller) return {};
  return controller->poll_feedback_once();
}

motor_core::Status SessionCtx::shutdown() {
  if (!controller) return {};
  return controller->shutdown();
}

// A missing motor is an error, but a missing active command is not, since there is nothing to
// repeat. The command is copied first, so the argument stays valid even if the adapter changes
// s.active while resending.
std::expected<void, std::string> SessionCtx::apply_active() {
  if (!motor) return Failure(std::string(kMotorNotConnected));
  if (!active) return {};
  const ActiveCommand command = *active;
  return vendors::adapter_for(vendor_of(*motor)).resend(*this, command);
}

// The controller and the motor must come from the same vendor. Otherwise the state is reported as
// not connected, just as when either one is missing.
std::expected<Json, std::string> SessionCtx::build_state_snapshot() {
  if (!controller || !motor || vendor_of(*controller) != vendor_of(*motor))
    return Failure(std::string(kMotorNotConnected));
  return vendors::adapter_for(vendor_of(*motor)).state(*this);
}

std::expected<Json, std::string> SessionCtx::build_param_snapshot(std::span<const std::uint16_t> ids,
                                                                  std::uint64_t timeout_ms) {
  if (!motor) return Failure(std::string(kMotorNotConnected));
  const vendors::VendorAdapter& vendor = vendors::adapter_for(vendor_of(*motor));
  // The error text lists every vendor whose adapter can read parameters.
  if (vendor.read_param == nullptr) return Failure("param stream is supported for " + vendors::param_stream_vendors());

  // A timeout of 0 is raised to 1 ms. Each ID is read in order, and the adapter adds its results
  // to params and values, so one failed ID does not stop the rest.
  const auto timeout = protocol::op_wait(std::max<std::uint64_t>(timeout_ms, 1));
  Json params = Json::array();
  Json values = Json::object();
  for (std::uint16_t id : ids) vendor.read_param(*this, id, timeout, params, values);
  return Json{{"vendor", vendor_name(vendor.vendor)},
              {"motor_id", target.motor_id},
              {"feedback_id", target.feedback_id},
              {"model", target.model},
              {"values", std::move(values)},
              {"params", std::move(params)}};
}

// Falls back to "motor_params" when no motor is bound or when the adapter leaves its push type
// empty.
std::string_view SessionCtx::param_push_type() const {
  if (!motor) return "motor_params";
  const std::string_view type = vendors::adapter_for(vendor_of(*motor)).param_push_type;
  return type.empty() ? "motor_params" : type;
}

}  // namespace tessiva::session
