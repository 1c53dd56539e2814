// The server program's console: the banner, the start-up error line, which disconnects count as
// ordinary, and whole-line writes that any thread may make without waiting for the output.
#pragma once

#include <chrono>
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
// is blocked the queue fills and further lines are dropped and counted. The banner is queued like
// any line: the listener is open by then, and a stalled output must not keep its clients waiting.
void print_out(std::string_view line);
void print_err(std::string_view line);

// Opens each of the standard descriptors 0, 1 and 2 that is closed on /dev/null. Called first, before
// anything opens a descriptor: otherwise the first descriptors the server opens (its event loop, a
// client's socket) would take their numbers, and log lines would be written into them.
void open_missing_standard_streams();

// How long the error line of an exit waits for the output.
inline constexpr std::chrono::milliseconds kExitOutputWait{1000};
// The error line of a start-up that fails or of a fatal exit: queued even when the queue is full,
// then waited for, with every line queued before it, at most kExitOutputWait. The program exits
// after it whether or not the output took the line: a server that cannot serve must end, so that
// whoever started it sees it end, however its output is read.
void print_err_before_exit(std::string_view line);

}  // namespace tessiva
