/*
 * Serves the ops that manage a session rather than move a motor: liveness, stop, enable and
 * disable, state reads, closing, retargeting, capability listing and the two stream switches.
 * handle_connection matches the op name and wraps each handler's OpResult, either a JSON reply or
 * error text, into a HandlerResult; an unknown name gives not_handled so another family can claim
 * it. Most handlers first call s.ensure_connected, then work on the s.controller and s.motor
 * variants through std::visit, where the HighTorque bus needs its own branch. Retargeting rewrites
 * s.target and disconnects, so the next ensure_connected opens the new bus. Ops that change what
 * the motor is doing call s.clear_active so the tick stops re-sending an old continuous command.
 */
#include "tessiva/router/handlers/connection.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "tessiva/commands/common.hpp"
#include "tessiva/text_case.hpp"
#include "tessiva/vendors/hightorque_ws.hpp"
#include "tessiva/router/handlers/families.hpp"
#include "motor_core/text.hpp"
#include "quillomarin/version.hpp"

namespace tessiva::router::handlers {

namespace {

using namespace std::chrono_literals;
using session::HightorqueBus;
using session::HightorqueMotorId;
using session::SessionCtx;
using Err = std::unexpected<std::string>;
namespace dm = motor_vendor_damiao;
namespace hf = motor_vendor_hexfellow;
namespace ma = motor_vendor_myactuator;
namespace rs = motor_vendor_robstride;

// Shared reply for every handler that finds no usable motor or controller.
const std::string kNotConnected = "motor not connected";

// Turns a motor_core::Status into an OpResult: the error's text on failure, otherwise the reply
// JSON the caller built.
OpResult motor_status(const motor_core::Status& s, Json ok) {
  if (!s) return Err(s.error().text());
  return ok;
}

// Only values the JSON library holds as unsigned integers pass; negative numbers, fractions and
// strings give nothing, so callers fall back to their default.
std::optional<std::uint64_t> non_negative(const Json& msg, std::string_view key) {
  const Json* v = commands::member(msg, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// The pointer refers into msg and is valid only while msg lives; it is null when the member is
// absent or is not a string.
const std::string* string_member(const Json& msg, std::string_view key) {
  const Json* v = commands::member(msg, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Runs `f` on the open vendor controller; the HighTorque bus has no controller-wide operation.
template <class F>
motor_core::Status on_vendor_controller(SessionCtx& s, F&& f) {
  // With no open controller there is nothing to run, and the empty Status is the success value.
  if (!s.controller) return {};
  return std::visit(
      [&](auto& c) -> motor_core::Status {
        // decay_t strips the reference, so the comparison sees the variant alternative's own type.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, HightorqueBus>)
          return {};
        else
          return f(*c);
      },
      *s.controller);
}

// Only Robstride gets a real round trip on the bus; every other vendor is answered at once without
// opening a connection.
OpResult handle_ping(const Json& request, SessionCtx& s) {
  const Vendor v = s.target.vendor;
  if (v != Vendor::Robstride) return Json{{"pong", true}, {"vendor", vendor_name(v)}};
  if (auto r = s.ensure_connected(); !r) return Err(r.error());
  auto* m = s.motor_as<std::shared_ptr<rs::RobstrideMotor>>();
  if (m == nullptr) return Err(kNotConnected);
  // Defaults to 200 ms and is capped at one day; for example 100000000 becomes 86400000 ms. Unlike
  // damiao_state_many there is no lower bound, so 0 is passed through.
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(non_negative(request, "timeout_ms").value_or(200), 24ull * 3600 * 1000));
  auto reply = (*m)->ping(timeout);
  if (!reply) return Err(reply.error().text());
  return Json{
      {"pong", true}, {"vendor", "robstride"}, {"device_id", reply->device_id}, {"responder_id", reply->responder_id}};
}

OpResult handle_enable(SessionCtx& s, bool enable) {
  if (auto r = s.ensure_connected(); !r) return Err(r.error());
  // Acts on every motor of the open controller; the HighTorque bus reports success without sending
  // anything.
  auto r = on_vendor_controller(s, [&](auto& c) { return enable ? c.enable_all() : c.disable_all(); });
  if (!r) return Err(r.error().text());
  // Runs only after a successful enable or disable, so a continuous command from before is not
  // re-sent on the new state.
  s.clear_active();
  return enable ? Json{{"enabled", true}} : Json{{"disabled", true}};
}

OpResult handle_shutdown(SessionCtx& s) {
  // Stays default-constructed, which is success, when no controller is open; shutdown then still
  // answers true.
  motor_core::Status r;
  if (s.controller) {
    r = std::visit(
        [](auto& c) -> motor_core::Status {
          // The HighTorque alternative holds its bus in the member bus, while the other
          // alternatives are pointers to vendor controllers.
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, HightorqueBus>)
            return c.bus->shutdown();
          else
            return c->shutdown();
        },
        *s.controller);
  }
  if (!r) return Err(r.error().text());
  s.clear_active();
  return Json{{"shutdown", true}};
}

OpResult handle_set_target(const Json& request, SessionCtx& s) {
  // Edits a copy, so any parse error below returns with s.target unchanged.
  Target t = s.target;
  if (const std::string* name = string_member(request, "vendor")) {
    auto v = vendor_from_str(*name);
    if (!v) return Err(v.error());
    t.vendor = *v;
  }
  // The current transport is passed as the default, so a request without a transport keeps it.
  auto transport = commands::parse_transport_in_msg(request, t.transport);
  if (!transport) return Err(transport.error());
  t.transport = *transport;
  if (const std::string* v = string_member(request, "channel")) t.channel = *v;
  if (const std::string* v = string_member(request, "serial_port")) t.serial_port = *v;
  if (const std::string* v = string_member(request, "model")) t.model = *v;
  if (auto baud = non_negative(request, "serial_baud")) t.serial_baud = static_cast<std::uint32_t>(*baud);
  // motor_id and feedback_id keep their current values when the request has none.
  t.motor_id = commands::as_u16(request, "motor_id", t.motor_id);
  t.feedback_id = commands::as_u16(request, "feedback_id", t.feedback_id);

  // A target carried over from a Damiao 4340 setup gets the new vendor's usual model and host ID.
  struct Defaults {
    const char* model;
    std::uint16_t feedback_id;
  };
  std::optional<Defaults> d;
  // Damiao keeps the model and feedback ID it was given.
  switch (t.vendor) {
    case Vendor::Damiao:
      break;
    case Vendor::Hexfellow:
      d = Defaults{"hexfellow", 0};
      break;
    case Vendor::Hightorque:
      d = Defaults{"hightorque", 1};
      break;
    case Vendor::MyActuator:
      d = Defaults{"X8", 0x241};
      break;
    case Vendor::Robstride:
      d = Defaults{"rs-00", 0xFD};
      break;
  }
  // Example: a Damiao target with model "4340" and feedback 0x11 switched to Robstride becomes
  // "rs-00" with 0xFD; a model such as "X6" or a feedback ID of 0x20 is kept. A request that names
  // "4340" or 0x11 itself together with another vendor is also replaced.
  if (d) {
    if (t.model == "4340" || t.model == "4340P") t.model = d->model;
    if (t.feedback_id == 0x11) t.feedback_id = d->feedback_id;
  }

  // The old connection is dropped before the new target is stored, so the next op that calls
  // ensure_connected opens a bus for the new target.
  s.disconnect();
  s.target = std::move(t);
  s.clear_active();
  const Target& n = s.target;
  // Echoes the stored target, with the vendor defaults already applied.
  return Json{{"vendor", vendor_name(n.vendor)},
              {"transport", transport_name(n.transport)},
              {"channel", n.channel},
              {"serial_port", n.serial_port},
              {"serial_baud", n.serial_baud},
              {"model", n.model},
              {"motor_id", n.motor_id},
              {"feedback_id", n.feedback_id}};
}

OpResult handle_poll_feedback_once(SessionCtx& s) {
  if (auto r = s.ensure_connected(); !r) return Err(r.error());
  // Polls the whole controller once; on the HighTorque bus this still answers polled true without
  // polling.
  return motor_status(on_vendor_controller(s, [](auto& c) { return c.poll_feedback_once(); }), Json{{"polled", true}});
}

Json string_array(std::initializer_list<const char*> items) {
  Json a = Json::array();
  for (const char* i : items) a.push_back(i);
  return a;
}

}  // namespace

std::optional<std::uint16_t> value_as_u16(const Json& item, std::string_view key) {
  const Json* v = commands::member(item, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view text = trim_unicode(v->get_ref<const std::string&>());
  // Example: the text " 0X7f " is trimmed to "0X7f", loses its prefix and is parsed in base 16;
  // parse_unsigned is given 0xFFFF as the upper limit, so larger values give nothing.
  unsigned base = 10;
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    text.remove_prefix(2);
    base = 16;
  }
  auto n = commands::parse_unsigned(text, base, 0xFFFF);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

OpResult handle_stop(SessionCtx& s) {
  // Cleared before anything is sent: even a failed stop must not leave the tick re-sending motion.
  s.clear_active();
  if (!s.motor) return Json{{"stopped", true}};
  // A HighTorque motor is only an ID; its stop is the fixed three-byte payload sent through
  // send_hightorque_ext on the shared bus.
  if (auto* ht = s.motor_as<HightorqueMotorId>()) {
    auto* bus = s.controller_as<HightorqueBus>();
    // With no HighTorque bus open, stop reports success without sending.
    if (bus == nullptr) return Json{{"stopped", true}};
    static constexpr std::array<std::uint8_t, 3> kStop{0x01, 0x00, 0x00};
    if (auto r = vendors::send_hightorque_ext(*bus->bus, ht->motor_id, kStop); !r) return Err(r.error());
    return Json{{"stopped", true}};
  }
  const motor_core::Status r = std::visit(
      [&](auto& m) -> motor_core::Status {
        using M = std::decay_t<decltype(m)>;
        // This branch is never reached, because HighTorque returns above, but std::visit needs a
        // return for every alternative.
        if constexpr (std::is_same_v<M, HightorqueMotorId>) {
          return {};
        } else if constexpr (std::is_same_v<M, std::shared_ptr<dm::DamiaoMotor>>) {
          return m->send_cmd_vel(0.0f);
        } else if constexpr (std::is_same_v<M, std::shared_ptr<hf::HexfellowMotor>>) {
          // The HexFellow stop is a default-constructed MIT command with only sub6 changed,
          // waiting up to 200 ms.
          hf::HexfellowMitCommand zero;
          zero.sub6 = 1000;
          return m->command_mit(zero, 200ms);
        } else if constexpr (std::is_same_v<M, std::shared_ptr<ma::MyActuatorMotor>>) {
          return m->stop_motor();
        } else {
          // The last alternative is the Robstride motor; its velocity target is set to zero.
          return m->set_velocity_target(0.0f);
        }
      },
      *s.motor);
  return motor_status(r, Json{{"stopped", true}});
}

OpResult handle_state_once(SessionCtx& s) {
  if (auto r = s.ensure_connected(); !r) return Err(r.error());
  // The snapshot is wrapped under "state"; a failure to build it becomes the error reply.
  auto snap = s.build_state_snapshot();
  if (!snap) return Err(snap.error());
  return Json{{"state", std::move(*snap)}};
}

OpResult handle_status(SessionCtx& s) {
  if (auto r = s.ensure_connected(); !r) return Err(r.error());
  // A controller and a motor of different vendors are treated the same as no connection at all.
  if (!s.controller || !s.motor || session::vendor_of(*s.controller) != session::vendor_of(*s.motor))
    return Err(kNotConnected);
  if (auto* m = s.motor_as<std::shared_ptr<ma::MyActuatorMotor>>()) {
    // The vendor check above guarantees a MyActuator controller here, so the pointer is
    // dereferenced without a null check.
    auto& c = **s.controller_as<std::shared_ptr<ma::MyActuatorController>>();
    // MyActuator needs its status and multi-turn angle requested, then one poll to collect the
    // replies, before the snapshot is built; the chain stops at the first failure.
    motor_core::Status r = (*m)->request_status();
    if (r) r = (*m)->request_multi_turn_angle();
    if (r) r = c.poll_feedback_once();
    if (!r) return Err(r.error().text());
  }
  return handle_state_once(s);
}

// Needs no connection; it reports the current target as the default.
OpResult handle_capabilities(const SessionCtx& s) {
  const Target& t = s.target;
  Json doc = Json::object();
  doc["api_version"] = "v1";
  doc["tessiva_version"] = quillomarin::kVersion;
  doc["default_vendor"] = vendor_name(t.vendor);
  doc["default_target"] = Json{{"vendor", vendor_name(t.vendor)},
                               {"transport", transport_name(t.transport)},
                               {"channel", t.channel},
                               {"model", t.model},
                               {"motor_id", t.motor_id},
                               {"feedback_id", t.feedback_id}};
  // A fixed list that is independent of the target.
  doc["features"] = string_array({"dynamic_target", "batch_scan", "state_stream", "damiao_state_many", "param_stream",
                                  "robstride_exact_host_scan"});
  // Packs the four arrays for one vendor into a single object under fixed keys.
  auto vendor = [](Json transports, Json modes, Json unified, Json native) {
    return Json{{"transports", std::move(transports)},
                {"modes", std::move(modes)},
                {"ops_unified", std::move(unified)},
                {"ops_vendor_native", std::move(native)}};
  };
  Json vendors = Json::object();
  vendors["damiao"] =
      vendor(string_array({"auto", "socketcan", "socketcanfd", "dm-serial"}),
             string_array({"mit", "pos_vel", "vel", "force_pos"}),
             string_array({"scan", "set_id", "enable", "disable", "stop", "state_once", "status", "verify"}),
             string_array({"write_register_u32", "write_register_f32", "get_register_u32", "get_register_f32",
                           "damiao_state_many"}));
  vendors["robstride"] =
      vendor(string_array({"auto", "socketcan", "socketcanfd"}), string_array({"mit", "pos_vel", "vel"}),
             string_array({"scan", "set_id", "enable", "disable", "stop", "state_once", "status", "verify"}),
             string_array({"robstride_ping", "robstride_read_param", "robstride_write_param", "set_active_report"}));
  vendors["hexfellow"] =
      vendor(string_array({"auto", "socketcanfd"}), string_array({"mit", "pos_vel"}),
             string_array({"scan", "enable", "disable", "stop", "state_once", "status", "verify"}), Json::array());
  vendors["myactuator"] = vendor(string_array({"auto", "socketcan", "socketcanfd"}), string_array({"pos_vel", "vel"}),
                                 string_array({"scan", "enable", "disable", "stop", "state_once", "status", "verify"}),
                                 string_array({"status", "version", "mode-query"}));
  vendors["hightorque"] =
      vendor(string_array({"auto", "socketcan"}), string_array({"mit", "pos_vel", "vel", "force_pos"}),
             string_array({"scan", "stop", "state_once", "status", "verify"}), string_array({"read"}));
  doc["vendors"] = std::move(vendors);
  // Describes, as text, the reply shape that unsupported ops use.
  doc["unsupported_behavior"] = "return {ok:false,error:'unsupported ...'}";
  return doc;
}

OpResult handle_param_stream(const Json& request, SessionCtx& s, ParamStream& stream, std::uint64_t dt_ms,
                             std::optional<Vendor> required) {
  const Json* enabled = commands::member(request, "enabled");
  Vendor v;
  // Only an explicit true for enabled forces a connection and a vendor check. False, an absent
  // member or a non-boolean takes the vendor from required or from the target without connecting.
  if (enabled != nullptr && enabled->is_boolean() && enabled->get<bool>()) {
    if (auto r = s.ensure_connected(); !r) return Err(r.error());
    if (!s.motor) return Err(kNotConnected);
    v = session::vendor_of(*s.motor);
    if (v != Vendor::Damiao && v != Vendor::Robstride)
      return Err(std::string("param_stream is supported for damiao and robstride"));
    // Example: robstride_param_stream while a Damiao motor is bound fails with
    // "robstride_param_stream requires vendor=robstride".
    if (required && *required != v) {
      const std::string name(vendor_name(*required));
      return Err(name + "_param_stream requires vendor=" + name);
    }
  } else {
    v = required.value_or(s.target.vendor);
  }
  if (auto r = stream.apply_message(request, dt_ms, v); !r) return Err(r.error());
  // A dt_ms of 0 counts as 1, so the interval equals every_ticks. Example: every_ticks 5 with
  // dt_ms 10 gives 50 ms, and a product that would overflow saturates at the uint64 maximum.
  const std::uint64_t tick = std::max<std::uint64_t>(dt_ms, 1);
  const std::uint64_t interval = stream.every_ticks > std::numeric_limits<std::uint64_t>::max() / tick
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : stream.every_ticks * tick;
  return Json{{"enabled", stream.enabled},
              {"vendor", vendor_name(v)},
              {"interval_ms", interval},
              {"timeout_ms", stream.timeout_ms},
              {"params", stream.ids}};
}

OpResult handle_damiao_state_many(const Json& request, SessionCtx& s) {
  auto vendor = commands::parse_vendor_in_msg(request, s.target.vendor);
  if (!vendor) return Err(vendor.error());
  if (*vendor != Vendor::Damiao) return Err(std::string("damiao_state_many requires vendor=damiao"));
  // Only the vendor changes here, without the model and feedback defaults of set_target; the
  // disconnect and motor reset make ensure_connected open a Damiao controller.
  if (s.target.vendor != Vendor::Damiao) {
    s.disconnect();
    s.target.vendor = Vendor::Damiao;
    s.motor.reset();
  }
  // These reach the bus only when it is next opened; an open controller stays as it is.
  auto transport = commands::parse_transport_in_msg(request, s.target.transport);
  if (!transport) return Err(transport.error());
  s.target.transport = *transport;
  if (const std::string* v = string_member(request, "channel")) s.target.channel = *v;
  if (const std::string* v = string_member(request, "serial_port")) s.target.serial_port = *v;
  if (auto baud = non_negative(request, "serial_baud")) s.target.serial_baud = static_cast<std::uint32_t>(*baud);
  // Defaults to 120 ms and is clamped to between 1 ms and one day, so 0 becomes 1 ms.
  const auto timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(non_negative(request, "timeout_ms").value_or(120), 1, 24ull * 3600 * 1000));

  if (auto r = s.ensure_connected(); !r) return Err(r.error());
  auto* controller = s.controller_as<std::shared_ptr<dm::DamiaoController>>();
  if (controller == nullptr) return Err(std::string("damiao controller not connected"));

  const Target& t = s.target;
  // When SessionCtx::model_is_auto accepts the target's model, "4310" is used as the base model.
  const std::string base_model = SessionCtx::model_is_auto(t.model) ? std::string("4310") : t.model;
  const Json* list = commands::member(request, "items");
  // "items" is checked first, then "motors"; if neither holds an array, one entry built from the
  // target is scanned.
  if (list == nullptr) list = commands::member(request, "motors");
  Json fallback = Json::array();
  if (list == nullptr || !list->is_array()) {
    fallback.push_back(Json{{"motor_id", t.motor_id}, {"feedback_id", t.feedback_id}, {"model", base_model}});
    list = &fallback;
  }

  Json states = Json::array();
  for (const Json& e : *list) {
    // Each ID tries its primary key, then its alias, then a default; an unreadable value such as
    // 70000 falls through silently. Example: motor 0x25 with no feedback ID gives (0x25 & 0x0F) |
    // 0x10 = 0x15.
    const std::uint16_t motor_id =
        value_as_u16(e, "motor_id").or_else([&] { return value_as_u16(e, "esc_id"); }).value_or(t.motor_id);
    const std::uint16_t feedback_id = value_as_u16(e, "feedback_id")
                                          .or_else([&] { return value_as_u16(e, "mst_id"); })
                                          .value_or(static_cast<std::uint16_t>((motor_id & 0x0F) | 0x10));
    const std::string* named = string_member(e, "model");
    const std::string model = named != nullptr && !SessionCtx::model_is_auto(*named) ? *named : base_model;

    // The first failure ends the whole request, and the states already read are discarded.
    auto m = (*controller)->add_motor(motor_id, feedback_id, model);
    if (!m) return Err("add motor 0x" + motor_core::hex_upper(motor_id) + " failed: " + m.error().text());
    // An error ends the request, while an empty result only marks the item has_value false. The
    // float fields are widened to double for JSON.
    auto st = (*m)->request_fresh_state(timeout);
    if (!st) return Err("request state 0x" + motor_core::hex_upper(motor_id) + " failed: " + st.error().text());
    Json item{{"vendor", "damiao"}, {"motor_id", motor_id}, {"feedback_id", feedback_id}, {"model", model}};
    if (*st) {
      const auto& f = **st;
      item["has_value"] = true;
      item["can_id"] = f.can_id;
      item["arbitration_id"] = f.arbitration_id;
      item["status_code"] = f.status_code;
      item["status_name"] = f.status_name;
      item["pos"] = static_cast<double>(f.pos);
      item["vel"] = static_cast<double>(f.vel);
      item["torq"] = static_cast<double>(f.torq);
      item["t_mos"] = static_cast<double>(f.t_mos);
      item["t_rotor"] = static_cast<double>(f.t_rotor);
    } else {
      item["has_value"] = false;
    }
    states.push_back(std::move(item));
  }
  return Json{{"vendor", "damiao"}, {"states", std::move(states)}};
}

HandlerResult handle_connection(const DispatchArgs& a) {
  // Moves the reply or the error text into the HandlerResult without copying.
  auto done = [](OpResult r) {
    return r ? HandlerResult::success(std::move(*r)) : HandlerResult::failure(std::move(r.error()));
  };
  SessionCtx& s = a.session;
  const std::string_view op = a.op;
  if (op == "ping") return done(handle_ping(a.request, s));
  if (op == "stop") return done(handle_stop(s));
  if (op == "enable") return done(handle_enable(s, true));
  if (op == "disable") return done(handle_enable(s, false));
  if (op == "status") return done(handle_status(s));
  if (op == "state_once") return done(handle_state_once(s));
  if (op == "shutdown") return done(handle_shutdown(s));
  // Only drops the connection; unlike stop and shutdown, it does not call clear_active.
  if (op == "close_bus") {
    s.disconnect();
    return done(Json{{"closed", true}});
  }
  if (op == "set_target") return done(handle_set_target(a.request, s));
  if (op == "capabilities") return done(handle_capabilities(s));
  if (op == "state_stream") {
    const Json* on = commands::member(a.request, "enabled");
    // The flag is written back through the dispatch arguments, and anything other than a boolean
    // true turns the stream off.
    a.state_stream = on != nullptr && on->is_boolean() && on->get<bool>();
    return done(Json{{"enabled", a.state_stream}});
  }
  if (op == "param_stream") return done(handle_param_stream(a.request, s, a.param_stream, a.dt_ms, std::nullopt));
  if (op == "damiao_param_stream")
    return done(handle_param_stream(a.request, s, a.param_stream, a.dt_ms, Vendor::Damiao));
  if (op == "robstride_param_stream")
    return done(handle_param_stream(a.request, s, a.param_stream, a.dt_ms, Vendor::Robstride));
  if (op == "damiao_state_many") return done(handle_damiao_state_many(a.request, s));
  if (op == "poll_feedback_once") return done(handle_poll_feedback_once(s));
  // Lets the dispatcher offer the op to the other families.
  return HandlerResult::not_handled();
}

}  // namespace tessiva::router::handlers
