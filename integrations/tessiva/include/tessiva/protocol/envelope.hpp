// The texts a connection sends: the reply envelope ({"ok", "op", "data" | "error", "req_id"}),
// the pushes of the tick ({"type", "data"}), the connected event and the progress events of a
// threaded op. Pure functions from values to text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"

namespace tessiva::protocol {

// The request's "op", lower-cased with the full Unicode mapping; empty when missing or not text.
std::string op_of(const Json& request);

// The request's "req_id", whatever its type, moved out of the request (which no longer has the
// member) to be put unchanged into the reply: a large "req_id" is then held once, not twice.
std::optional<Json> take_req_id(Json& request);

// {"ok": true, "op", "data"} or {"ok": false, "op", "error"}, plus "req_id" when the request had one.
std::string reply_text(std::string_view op, OpResult result, std::optional<Json> req_id);

// The answer to a text frame that is not JSON: {"ok": false, "error": "invalid json: ..."}.
std::string invalid_json_text(std::string_view reader_error);

// A failed tick action ("active_tick", "state_tick", "param_tick"), shaped like a failed reply.
std::string tick_failure_text(std::string_view action, std::string error);

// An unsolicited message {"type", "data"}.
std::string push_text(std::string_view type, Json data);


// The first message of every connection: the peer and the target its session starts from.
std::string connected_event_text(std::string_view peer, const Target& target);

// A progress event of a threaded op, carrying the request's "req_id" when it had one.
std::string progress_text(Json event, const std::optional<Json>& req_id);

}  // namespace tessiva::protocol
