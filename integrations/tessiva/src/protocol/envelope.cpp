// The reply envelope, the pushes and the events, written through the one JSON writer.
#include "tessiva/protocol/envelope.hpp"

#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"

namespace tessiva::protocol {

// A missing or non-string op yields an empty string; otherwise the name is lower-cased, so "PING"
// and "ping" match.
std::string op_of(const Json& request) {
  const std::string* op = protocol::text_member(request, "op");
  return op != nullptr ? to_lower_unicode(*op) : std::string();
}

// Moves req_id out of the request and erases it, so handlers never see it; a non-object request,
// or one without req_id, gives nullopt.
std::optional<Json> take_req_id(Json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find("req_id");
  if (it == request.end()) return std::nullopt;
  std::optional<Json> id(std::move(*it));
  request.erase(it);
  return id;
}

std::string reply_text(std::string_view op, OpResult result, std::optional<Json> req_id) {
  Json reply = Json::object();
  // ok and op appear in every reply, followed by exactly one of data or error, according to
  // result.
  reply["ok"] = result.has_value();
  reply["op"] = op;
  if (result) reply["data"] = std::move(*result);
  else reply["error"] = std::move(result.error());
  // req_id is echoed only when the request carried one.
  if (req_id) reply["req_id"] = std::move(*req_id);
  return to_json_text(reply);
}

std::string invalid_json_text(std::string_view reader_error) {
  // Carries neither op nor req_id, since the text could not be read to find them.
  return to_json_text(Json{{"ok", false}, {"error", "invalid json: " + std::string(reader_error)}});
}

std::string tick_failure_text(std::string_view action, std::string error) {
  return to_json_text(Json{{"ok", false}, {"op", action}, {"error", std::move(error)}});
}

std::string push_text(std::string_view type, Json data) {
  return to_json_text(Json{{"type", type}, {"data", std::move(data)}});
}

std::string connected_event_text(std::string_view peer, const Target& target) {
  const Json default_target{{"vendor", vendor_name(target.vendor)},
                            {"transport", transport_name(target.transport)},
                            {"channel", target.channel},
                            {"model", target.model}};
  // Always reports standby mode and no open bus, along with the default target's vendor,
  // transport, channel and model.
  return to_json_text(Json{{"type", "event"},
                           {"event", "connected"},
                           {"data",
                            {{"peer", peer},
                             {"router_mode", "standby"},
                             {"connected_bus", false},
                             {"default_target", default_target}}}});
}

std::string progress_text(Json event, const std::optional<Json>& req_id) {
  // A req_id replaces any req_id already in the event; a non-object event is sent without one.
  if (event.is_object() && req_id) event["req_id"] = *req_id;
  return to_json_text(event);
}

}  // namespace tessiva::protocol
