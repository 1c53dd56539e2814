// The server program's console: the banner, the start-up error line, which disconnects count as
// ordinary, and whole-line writes that any thread may make.
#pragma once

#include <string>
#include <string_view>

#include "tessiva/args.hpp"

namespace tessiva {

// Ordinary ways for a client to go away: logged as "session closed", not as an error.
bool is_benign_ws_disconnect(std::string_view text);

// The start-up error line's text: the error in double quotes, with quotes, backslashes and
// control characters escaped so that it stays one line.
std::string quoted_error(std::string_view text);

std::string banner_line(const tessiva::ServerConfig& cfg);

// Each line is written whole and flushed, so lines of different connections never interleave.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace tessiva
