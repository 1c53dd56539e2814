// The connection family: ops that manage the session rather than move a motor (liveness, stop,
// enable/disable, state reads, closing, retargeting, capabilities, stream switches).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessiva/router/dispatch.hpp"

namespace tessiva::router::handlers {

OpResult handle_stop(session::SessionCtx& session);
OpResult handle_state_once(session::SessionCtx& session);
OpResult handle_status(session::SessionCtx& session);
OpResult handle_capabilities(const session::SessionCtx& session);
OpResult handle_param_stream(const Json& request, session::SessionCtx& session, ParamStream& stream,
                             std::uint64_t dt_ms, std::optional<Vendor> required);
OpResult handle_damiao_state_many(const Json& request, session::SessionCtx& session);

// The ID reader of "damiao_state_many": a non-negative integer below 65536, or a text (trimmed)
// in decimal or after "0x"/"0X". Anything else, or a member that is absent, gives nothing.
std::optional<std::uint16_t> value_as_u16(const Json& item, std::string_view key);

}  // namespace tessiva::router::handlers
