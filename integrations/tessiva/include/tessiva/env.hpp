// The environment the server program reads: the variables' names, their defaults and the rules
// that turn their values into settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessiva/protocol/environment.hpp"

namespace tessiva {

// The rule every variable is read by, and QUILLOMARIN_WS_DEBUG (read below these files too).
using protocol::debug_enabled;
using protocol::env_text;
using protocol::kDebugEnv;

inline constexpr std::string_view kTokenEnv = "QUILLOMARIN_WS_TOKEN";
// Browser origins allowed besides loopback ones; read for every connection, like the token.
inline constexpr std::string_view kAllowedOriginsEnv = "QUILLOMARIN_WS_ALLOWED_ORIGINS";
// The most connections served at once; read at start-up.
inline constexpr std::string_view kMaxConnectionsEnv = "QUILLOMARIN_WS_MAX_CONNECTIONS";

// Each connection may make the server hold a few MiB at worst (its request, the request's tree
// and the replies it has not taken yet); this many keep the whole server under about 1 GiB.
inline constexpr std::size_t kDefaultMaxConnections = 128;

// How long a connected client may answer nothing, in milliseconds: a client silent for half of it
// gets a ping, one silent for all of it is taken as lost. Read for every connection.
inline constexpr std::string_view kIdleTimeoutEnv = "QUILLOMARIN_WS_IDLE_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{20000};
// The longest idle time taken (a day).
inline constexpr std::chrono::milliseconds kMaxIdleTimeout{24 * 3600 * 1000};

// The idle time a value of QUILLOMARIN_WS_IDLE_TIMEOUT_MS gives: a whole number of milliseconds
// (unsigned decimal, as the other numeric variables) from 1 to kMaxIdleTimeout; unset, 0, a
// larger number or anything else gives kDefaultIdleTimeout.
std::chrono::milliseconds idle_timeout_of(const char* value);
// From the environment, now.
std::chrono::milliseconds idle_timeout();

// The connection cap from the value of QUILLOMARIN_WS_MAX_CONNECTIONS: a whole number of at least
// 1 in decimal, with an optional leading "+"; anything else (or no value) means the default.
std::size_t max_connections_from(const std::optional<std::string>& value);
// From the environment, now.
std::size_t max_connections();

}  // namespace tessiva
