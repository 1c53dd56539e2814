// The server's start-up from name resolution on, and its accept loop.
#pragma once

#include <string>

#include "tessiva/args.hpp"

namespace tessiva::net {

// Resolves and binds `config.bind`, prints the banner and accepts for ever on the calling thread,
// starting one detached thread per connection (connection.hpp). Returns only with the text of a
// fatal error.
std::string run_server(const tessiva::ServerConfig& config);

}  // namespace tessiva::net
