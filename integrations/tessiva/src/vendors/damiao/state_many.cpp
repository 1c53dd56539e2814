// "damiao_state_many": fresh states of several Damiao motors, added one by one to the session's
// Damiao controller (opened on demand, after moving a non-Damiao session to Damiao).
#include "tessiva/vendors/damiao/own_ops.hpp"
#include "tessiva/vendors/damiao/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "motor_vendors/damiao/damiao_controller.hpp"
#include "motor_core/text.hpp"

namespace tessiva::vendors::damiao {

// Items are handled one at a time: each motor is added to the controller and then asked for a
// fresh state. The first item that cannot be added or asked ends the op with a failure that names
// its motor ID in hex, and any states already gathered are dropped.
OpResult handle_damiao_state_many(const OpArgs& a) {
  using session::SessionCtx;
  SessionCtx& s = a.session;
  const Json& request = a.request;
  // The request's vendor defaults to the session's vendor. Anything other than Damiao is refused
  // here, before the session is changed.
  auto vendor = protocol::parse_vendor_in_msg(request, s.target.vendor);
  if (!vendor) return Failure(vendor.error());
  if (*vendor != Vendor::Damiao) return Failure(std::string("damiao_state_many requires vendor=damiao"));
  // A session bound to another vendor is disconnected and its motor handle cleared before its
  // vendor is set to Damiao. This way the ensure_connected call below connects for Damiao.
  if (s.target.vendor != Vendor::Damiao) {
    s.disconnect();
    s.target.vendor = Vendor::Damiao;
    s.motor.reset();
  }
  // These reach the bus only when it is next opened; an open controller stays as it is.
  auto transport = protocol::parse_transport_in_msg(request, s.target.transport);
  if (!transport) return Failure(transport.error());
  s.target.transport = *transport;
  if (const std::string* v = protocol::text_member(request, "channel")) s.target.channel = *v;
  if (const std::string* v = protocol::text_member(request, "serial_port")) s.target.serial_port = *v;
  if (auto baud = protocol::unsigned_literal(request, "serial_baud"))
    s.target.serial_baud = static_cast<std::uint32_t>(*baud);
  // The wait defaults to 120 ms, and a value of 0 is raised to 1.
  const auto timeout =
      protocol::op_wait(std::max<std::uint64_t>(protocol::unsigned_literal(request, "timeout_ms").value_or(120), 1));

  if (auto r = s.ensure_connected(); !r) return Failure(r.error());
  // This yields nullptr when the session's controller is not a Damiao one.
  auto* controller = s.controller_as<std::shared_ptr<motor_vendor_damiao::DamiaoController>>();
  if (controller == nullptr) return Failure(std::string("damiao controller not connected"));

  const Target& t = s.target;
  // When the session's model is auto, items that name no usable model fall back to 4310.
  const std::string base_model = SessionCtx::model_is_auto(t.model) ? std::string("4310") : t.model;
  // "items" is checked first and "motors" only when "items" is absent. If "items" is present but
  // not an array, a single item built from the session's motor ID, feedback ID and model is used
  // instead.
  const Json* list = protocol::member(request, "items");
  if (list == nullptr) list = protocol::member(request, "motors");
  Json fallback = Json::array();
  if (list == nullptr || !list->is_array()) {
    fallback.push_back(Json{{"motor_id", t.motor_id}, {"feedback_id", t.feedback_id}, {"model", base_model}});
    list = &fallback;
  }

  Json states = Json::array();
  for (const Json& e : *list) {
    // The motor ID is taken from "motor_id", then "esc_id", then the session's motor ID.
    const std::uint16_t motor_id =
        protocol::value_as_u16(e, "motor_id").or_else([&] { return protocol::value_as_u16(e, "esc_id"); }).value_or(t.motor_id);
    // The feedback ID is taken from "feedback_id", then "mst_id"; failing both, it is derived from
    // this item's motor ID.
    const std::uint16_t feedback_id = protocol::value_as_u16(e, "feedback_id")
                                          .or_else([&] { return protocol::value_as_u16(e, "mst_id"); })
                                          .value_or(motor_vendor_damiao::state_many_feedback_id(motor_id));
    const std::string* named = protocol::text_member(e, "model");
    // A named model that is auto counts as unnamed.
    const std::string model = named != nullptr && !SessionCtx::model_is_auto(*named) ? *named : base_model;

    auto m = (*controller)->add_motor(motor_id, feedback_id, model);
    if (!m) return Failure("add motor 0x" + motor_core::hex_upper(motor_id) + " failed: " + m.error().text());
    auto st = (*m)->request_fresh_state(timeout);
    if (!st) return Failure("request state 0x" + motor_core::hex_upper(motor_id) + " failed: " + st.error().text());
    Json item{{"vendor", "damiao"}, {"motor_id", motor_id}, {"feedback_id", feedback_id}, {"model", model}};
    // has_value records whether the request returned a state, and the feedback fields are added
    // only when it did.
    item["has_value"] = st->has_value();
    if (*st) put_feedback(item, **st);
    states.push_back(std::move(item));
  }
  return Json{{"vendor", "damiao"}, {"states", std::move(states)}};
}

}  // namespace tessiva::vendors::damiao
