// The server program's console: the banner, the start-up error line, which disconnects count as
// ordinary, and whole-line writes that any thread may make without waiting for the output.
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

// Each line is written whole, so lines of different connections never interleave, by the
// process's one log writer (log_writer.hpp): these queue it and return at once. While the output
// is blocked the queue fills and further lines are dropped and counted.
void print_out(std::string_view line);
void print_err(std::string_view line);
// The same, written out with everything queued before it by the time they return, however long the
// output takes: the banner, and the error line of a start-up that fails or a fatal exit.
void print_out_now(std::string_view line);
void print_err_now(std::string_view line);

}  // namespace tessiva
