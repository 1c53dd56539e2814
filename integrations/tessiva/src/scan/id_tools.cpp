// Changing and verifying motor IDs, per vendor, on buses the tools open themselves.
#include "tessiva/scan/id_tools.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/scan/damiao_hints.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/vendors/damiao.hpp"
#include "tessiva/vendors/hexfellow.hpp"
#include "tessiva/vendors/hightorque_frames.hpp"
#include "tessiva/vendors/myactuator.hpp"
#include "tessiva/vendors/robstride.hpp"
#include "motor_vendors/damiao/damiao_registers.hpp"
#include "motor_vendors/hightorque/hightorque_protocol.hpp"
#include "motor_core/op_scope.hpp"

namespace tessiva::commands {
namespace {

using namespace std::chrono_literals;
using vendors::OpenFor;

// Lets a motor apply its new IDs before the verification addresses it by them.
constexpr auto kPauseBeforeVerify = 120ms;
constexpr std::uint64_t kDefaultTimeoutMs = 1000;

std::string tname(Transport t) { return std::string(transport_name(t)); }

std::string model_for_hints(const Json& msg, const Target& target) {
  return text_or(msg, "model", target.model);
}

// The checks behind "verify", also run by set_id on the IDs it has just given: the Damiao one
// tries the motor models of `model` in turn.
OpResult verify_damiao_ids(const Target& target, const VerifyArgs& a, const std::string& model);
OpResult verify_robstride_ids(const Target& target, const VerifyArgs& a);

}  // namespace

OpResult set_id_damiao(const Json& msg, const Target& target, Transport transport) {
  // Each ID decides which motor is given which IDs: one that cannot be read as asked refuses the
  // op before any bus is opened.
  auto old_motor_id = strict_id_or(msg, "old_motor_id", target.motor_id);
  if (!old_motor_id) return Failure(std::move(old_motor_id.error()));
  auto old_feedback_id = strict_id_or(msg, "old_feedback_id", target.feedback_id);
  if (!old_feedback_id) return Failure(std::move(old_feedback_id.error()));
  auto new_motor_id = strict_id_or(msg, "new_motor_id", *old_motor_id);
  if (!new_motor_id) return Failure(std::move(new_motor_id.error()));
  auto new_feedback_id = strict_id_or(msg, "new_feedback_id", *old_feedback_id);
  if (!new_feedback_id) return Failure(std::move(new_feedback_id.error()));
  const std::uint16_t old_motor = *old_motor_id;
  const std::uint16_t old_feedback = *old_feedback_id;
  const std::uint16_t new_motor = *new_motor_id;
  const std::uint16_t new_feedback = *new_feedback_id;
  // A non-boolean counts as true: storing and checking are the safe side of a typo.
  const bool store = bool_or(msg, "store", true);
  const bool verify = bool_or(msg, "verify", true);
  const std::uint64_t timeout_ms = scan_wait_ms(msg, "timeout_ms", kDefaultTimeoutMs);

  auto controller = vendors::damiao::open_controller(target, transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  std::shared_ptr<motor_vendor_damiao::DamiaoMotor> motor;
  std::string model_used;
  std::string last_error;
  for (const auto& hint : build_scan_model_hints(model_for_hints(msg, target))) {
    auto added = (*controller)->add_motor(old_motor, old_feedback, hint);
    if (added) {
      motor = std::move(*added);
      model_used = hint;
      break;
    }
    last_error = added.error().text();
  }
  if (!motor) return Failure(last_error);

  // Every service frame goes out under the old motor ID, the store included: the motor takes
  // its new IDs only once they are stored and it restarts.
  motor_core::Status step;
  if (new_feedback != old_feedback) step = motor->write_register_u32(motor_vendor_damiao::kRidMstId, new_feedback);
  if (step && new_motor != old_motor) step = motor->write_register_u32(motor_vendor_damiao::kRidEscId, new_motor);
  if (step && store) step = motor->store_parameters();
  if (!step) return Failure(step.error().text());
  motor.reset();
  (void)(*controller)->close_bus();
  controller->reset();

  Json result{{"vendor", "damiao"},
              {"transport", tname(transport)},
              {"old_motor_id", old_motor},
              {"old_feedback_id", old_feedback},
              {"new_motor_id", new_motor},
              {"new_feedback_id", new_feedback},
              {"model_used", model_used},
              {"store", store}};
  if (verify) {
    std::this_thread::sleep_for(kPauseBeforeVerify);
    // The new IDs are checked with the session's model, whatever model the request named.
    auto checked = verify_damiao_ids(target, VerifyArgs{transport, new_motor, new_feedback, millis(timeout_ms)}, target.model);
    if (!checked) return Failure(checked.error());
    result["verify"] = std::move(*checked);
  }
  return result;
}

namespace {

std::string range_error(std::string_view what, std::uint16_t value) {
  return "robstride " + std::string(what) + std::to_string(value);
}

}  // namespace

OpResult set_id_robstride(const Json& msg, const Target& target, Transport transport) {
  auto old_motor_id = strict_id_or(msg, "old_motor_id", target.motor_id);
  if (!old_motor_id) return Failure(std::move(old_motor_id.error()));
  auto feedback_id = strict_id_or(msg, "feedback_id", target.feedback_id);
  if (!feedback_id) return Failure(std::move(feedback_id.error()));
  auto new_motor_id = strict_id_or(msg, "new_motor_id", *old_motor_id);
  if (!new_motor_id) return Failure(std::move(new_motor_id.error()));
  const std::uint16_t old_motor = *old_motor_id;
  const std::uint16_t feedback = *feedback_id;
  const std::uint16_t new_motor = *new_motor_id;
  if (old_motor < 1 || old_motor > 255) return Failure(range_error("old_motor_id must be 1..255, got ", old_motor));
  if (feedback > 255) return Failure(range_error("feedback_id/host_id must be 0..255, got ", feedback));
  if (new_motor < 1 || new_motor > 255) return Failure(range_error("new_motor_id must be 1..255, got ", new_motor));
  const bool verify = bool_or(msg, "verify", true);
  const std::uint64_t timeout_ms = scan_wait_ms(msg, "timeout_ms", kDefaultTimeoutMs);

  auto controller = vendors::robstride::open_controller(target, transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(old_motor, feedback, target.model);
  if (!motor) return Failure(motor.error().text());
  if (auto s = (*motor)->set_device_id(static_cast<std::uint8_t>(new_motor)); !s) return Failure(s.error().text());
  (void)(*controller)->close_bus();
  controller->reset();

  Json result{{"vendor", "robstride"},
              {"transport", tname(transport)},
              {"old_motor_id", old_motor},
              {"new_motor_id", new_motor},
              {"feedback_id", feedback}};
  if (verify) {
    std::this_thread::sleep_for(kPauseBeforeVerify);
    auto checked = verify_robstride_ids(target, VerifyArgs{transport, new_motor, feedback, millis(timeout_ms)});
    if (!checked) return Failure(checked.error());
    result["verify"] = std::move(*checked);
  }
  return result;
}

OpResult verify_damiao(const Json& msg, const Target& target, const VerifyArgs& a) {
  return verify_damiao_ids(target, a, model_for_hints(msg, target));
}

namespace {

OpResult verify_damiao_ids(const Target& target, const VerifyArgs& a, const std::string& model) {
  using namespace motor_vendor_damiao;
  std::string last_error;
  for (const auto& hint : build_scan_model_hints(model)) {
    // Once the client is gone, the model tried last has given the failure's text.
    if (motor_core::op_stopped() && !last_error.empty()) break;
    // A fresh controller per model: a motor ID stays registered on a controller once added.
    auto controller = vendors::damiao::open_controller(target, a.transport, OpenFor::Tool);
    if (!controller) {
      last_error = controller.error();
      continue;
    }
    Result<std::uint32_t> esc = std::unexpected(MotorError::io(""));
    Result<std::uint32_t> mst = std::unexpected(MotorError::io(""));
    auto motor = (*controller)->add_motor(a.motor_id, a.feedback_id, hint);
    if (motor) {
      esc = (*motor)->get_register_u32(kRidEscId, a.timeout);
      if (esc) mst = (*motor)->get_register_u32(kRidMstId, a.timeout);
    }
    (void)(*controller)->close_bus();
    if (!motor) {
      last_error = motor.error().text();
      continue;
    }
    if (!esc || !mst) {
      last_error = (!esc ? esc : mst).error().text();
      continue;
    }
    return Json{{"vendor", "damiao"},
                {"transport", tname(a.transport)},
                {"model_used", hint},
                {"motor_id", a.motor_id},
                {"feedback_id", a.feedback_id},
                {"esc_id", *esc},
                {"mst_id", *mst},
                {"ok", *esc == a.motor_id && *mst == a.feedback_id}};
  }
  return Failure(last_error);
}

}  // namespace

OpResult verify_robstride(const Json&, const Target& target, const VerifyArgs& a) {
  return verify_robstride_ids(target, a);
}

namespace {

OpResult verify_robstride_ids(const Target& target, const VerifyArgs& a) {
  if (a.motor_id < 1 || a.motor_id > 255) return Failure(range_error("motor_id must be 1..255, got ", a.motor_id));
  if (a.feedback_id > 255)
    return Failure(range_error("feedback_id/host_id must be 0..255, got ", a.feedback_id));
  auto controller = vendors::robstride::open_controller(target, a.transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(a.motor_id, a.feedback_id, target.model);
  if (!motor) {
    (void)(*controller)->close_bus();
    return Failure(motor.error().text());
  }
  auto reply = (*motor)->ping(a.timeout);
  (void)(*controller)->close_bus();
  if (!reply) return Failure(reply.error().text());
  return Json{{"vendor", "robstride"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"feedback_id", a.feedback_id},
              {"device_id", reply->device_id},
              {"responder_id", reply->responder_id},
              {"ok", reply->device_id == a.motor_id}};
}

}  // namespace

OpResult verify_hexfellow(const Json&, const Target& target, const VerifyArgs& a) {
  auto controller = vendors::hexfellow::open_controller(target, a.transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(a.motor_id, a.feedback_id, target.model);
  if (!motor) {
    (void)(*controller)->close_bus();
    return Failure(motor.error().text());
  }
  auto status = (*motor)->query_status(a.timeout);
  (void)(*controller)->close_bus();
  if (!status) return Failure(status.error().text());
  return Json{{"vendor", "hexfellow"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"statusword", status->statusword},
              {"mode_display", static_cast<std::int8_t>(status->mode_display)},
              {"ok", true}};
}

OpResult verify_myactuator(const Json&, const Target& target, const VerifyArgs& a) {
  const std::uint16_t feedback = vendors::myactuator::feedback_id_for(a.motor_id, a.feedback_id);
  auto controller = vendors::myactuator::open_controller(target, a.transport, OpenFor::Tool);
  if (!controller) return Failure(controller.error());
  auto motor = (*controller)->add_motor(a.motor_id, feedback, target.model);
  motor_core::Result<std::uint32_t> version = std::unexpected(motor_core::MotorError::io(""));
  if (!motor) {
    version = std::unexpected(motor.error());
  } else if (auto s = (*motor)->request_version_date(); !s) {
    version = std::unexpected(s.error());
  } else {
    version = (*motor)->await_version_date(a.timeout);
  }
  (void)(*controller)->close_bus();
  if (!version) return Failure(version.error().text());
  return Json{{"vendor", "myactuator"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"feedback_id", feedback},
              {"version", *version},
              {"ok", true}};
}

OpResult verify_hightorque(const Json&, const Target& target, const VerifyArgs& a) {
  auto bus = vendors::hightorque::open_bus(target, a.transport, OpenFor::Tool);
  if (!bus) return Failure(bus.error());
  auto sent = (*bus)->send(motor_vendor_hightorque::encode_status_request(a.motor_id));
  std::expected<std::optional<vendors::hightorque::RawStatus>, std::string> status = std::nullopt;
  if (!sent) status = Failure(sent.error().text());
  else status = vendors::hightorque::wait_status(**bus, a.motor_id, a.timeout);
  (void)(*bus)->shutdown();
  if (!status) return Failure(status.error());
  Json raw = nullptr;
  if (*status)
    raw = Json{{"pos_raw", (*status)->pos_raw}, {"vel_raw", (*status)->vel_raw}, {"tqe_raw", (*status)->tqe_raw}};
  return Json{{"vendor", "hightorque"},
              {"transport", tname(a.transport)},
              {"motor_id", a.motor_id},
              {"ok", status->has_value()},
              {"status", std::move(raw)}};
}

OpResult cmd_set_id(const Json& request, const Target& defaults) {
  const auto vendor = parse_vendor_in_msg(request, defaults.vendor);
  if (!vendor) return Failure(vendor.error());
  const auto transport = parse_transport_in_msg(request, defaults.transport);
  if (!transport) return Failure(transport.error());
  const vendors::VendorAdapter& adapter = vendors::adapter_for(*vendor);
  if (adapter.set_id == nullptr) return Failure(not_supported("set_id", *vendor));
  return adapter.set_id(request, defaults, *transport);
}

OpResult cmd_verify(const Json& request, const Target& defaults) {
  const auto vendor = parse_vendor_in_msg(request, defaults.vendor);
  if (!vendor) return Failure(vendor.error());
  const auto transport = parse_transport_in_msg(request, defaults.transport);
  if (!transport) return Failure(transport.error());
  const VerifyArgs a{*transport, as_u16(request, "motor_id", defaults.motor_id),
                     as_u16(request, "feedback_id", defaults.feedback_id),
                     millis(scan_wait_ms(request, "timeout_ms", kDefaultTimeoutMs))};
  return vendors::adapter_for(*vendor).verify(request, defaults, a);
}

}  // namespace tessiva::commands
