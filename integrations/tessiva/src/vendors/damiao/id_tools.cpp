// The Damiao ID tools: new IDs written to the ID registers and stored; a verification reads
// them back.
#include "tessiva/vendors/damiao/tools.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/tool_bus.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/vendors/damiao/scan_hints.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::vendors::damiao {
namespace {

using vendors::OpenFor;

std::string model_for_hints(const Json& msg, const Target& target) {
  return protocol::text_or(msg, "model", target.model);
}

// The check behind "verify", also run by set_id on the IDs it has just given: it tries the motor
// models of `model` in turn.
OpResult verify_damiao_ids(const Target& target, const scan::VerifyArgs& a, const std::string& model);

}  // namespace

OpResult set_id_damiao(const Json& msg, const Target& target, Transport transport) {
  // Each ID decides which motor is given which IDs: one that cannot be read as asked refuses the
  // op before any bus is opened.
  auto old_motor_id = protocol::strict_id_or(msg, "old_motor_id", target.motor_id);
  if (!old_motor_id) return Failure(std::move(old_motor_id.error()));
  auto old_feedback_id = protocol::strict_id_or(msg, "old_feedback_id", target.feedback_id);
  if (!old_feedback_id) return Failure(std::move(old_feedback_id.error()));
  auto new_motor_id = protocol::strict_id_or(msg, "new_motor_id", *old_motor_id);
  if (!new_motor_id) return Failure(std::move(new_motor_id.error()));
  auto new_feedback_id = protocol::strict_id_or(msg, "new_feedback_id", *old_feedback_id);
  if (!new_feedback_id) return Failure(std::move(new_feedback_id.error()));
  const std::uint16_t old_motor = *old_motor_id;
  const std::uint16_t old_feedback = *old_feedback_id;
  const std::uint16_t new_motor = *new_motor_id;
  const std::uint16_t new_feedback = *new_feedback_id;
  // A non-boolean counts as true: storing and checking are the safe side of a typo.
  const bool store = protocol::bool_or(msg, "store", true);
  const bool verify = protocol::bool_or(msg, "verify", true);
  const std::uint64_t timeout_ms = protocol::scan_wait_ms(msg, "timeout_ms", scan::kIdToolDefaultTimeoutMs);

  // Every service frame goes out under the old motor ID, the store included: the motor takes
  // its new IDs only once they are stored and it restarts.
  auto write_ids = [&](motor_vendor_damiao::DamiaoMotor& motor, const std::string& model) -> motor_core::Result<std::string> {
    motor_core::Status step;
    if (new_feedback != old_feedback) step = motor.write_register_u32(motor_vendor_damiao::kRidMstId, new_feedback);
    if (step && new_motor != old_motor) step = motor.write_register_u32(motor_vendor_damiao::kRidEscId, new_motor);
    if (step && store) step = motor.store_parameters();
    if (!step) return std::unexpected(step.error());
    return model;
  };
  const std::vector<std::string> models = build_scan_model_hints(model_for_hints(msg, target));
  auto model_used = scan::ask_tool_motor(open_controller(target, transport, OpenFor::Tool), old_motor, old_feedback,
                                         models, write_ids);
  if (!model_used) return Failure(std::move(model_used.error()));

  Json result{{"vendor", "damiao"},
              {"transport", transport_name(transport)},
              {"old_motor_id", old_motor},
              {"old_feedback_id", old_feedback},
              {"new_motor_id", new_motor},
              {"new_feedback_id", new_feedback},
              {"model_used", *model_used},
              {"store", store}};
  // The new IDs are checked with the session's model, whatever model the request named.
  return scan::with_verification(std::move(result), verify, [&] {
    return verify_damiao_ids(target, scan::VerifyArgs{transport, new_motor, new_feedback, protocol::millis(timeout_ms)},
                             target.model);
  });
}

OpResult verify_damiao(const Json& msg, const Target& target, const scan::VerifyArgs& a) {
  return verify_damiao_ids(target, a, model_for_hints(msg, target));
}

namespace {

OpResult verify_damiao_ids(const Target& target, const scan::VerifyArgs& a, const std::string& model) {
  using namespace motor_vendor_damiao;
  auto read_ids = [&](DamiaoMotor& motor) -> Result<std::pair<std::uint32_t, std::uint32_t>> {
    auto esc = motor.get_register_u32(kRidEscId, a.timeout);
    if (!esc) return std::unexpected(esc.error());
    auto mst = motor.get_register_u32(kRidMstId, a.timeout);
    if (!mst) return std::unexpected(mst.error());
    return std::pair{*esc, *mst};
  };
  std::string last_error;
  for (const auto& hint : build_scan_model_hints(model)) {
    // Once the client is gone, the model tried last has given the failure's text.
    if (motor_core::op_stopped() && !last_error.empty()) break;
    // A fresh controller per model: a motor ID stays registered on a controller once added.
    auto ids = scan::ask_tool_motor(open_controller(target, a.transport, OpenFor::Tool), a.motor_id, a.feedback_id,
                                    hint, read_ids);
    if (!ids) {
      last_error = std::move(ids.error());
      continue;
    }
    const auto [esc, mst] = *ids;
    return Json{{"vendor", "damiao"},
                {"transport", transport_name(a.transport)},
                {"model_used", hint},
                {"motor_id", a.motor_id},
                {"feedback_id", a.feedback_id},
                {"esc_id", esc},
                {"mst_id", mst},
                {"ok", esc == a.motor_id && mst == a.feedback_id}};
  }
  return Failure(last_error);
}

}  // namespace

}  // namespace tessiva::vendors::damiao
