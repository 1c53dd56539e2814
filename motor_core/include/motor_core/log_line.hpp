// Where the core's and the drivers' own log lines go (a polling worker's failure, a tool's debug
// line): standard error, written at once, unless the program hands them to a writer of its own.
// A server whose threads must never wait for the output (tessiva) hands them to its log writer.
#pragma once

#include <string_view>

namespace motor_core {

using LogSink = void (*)(std::string_view line);

// Lines go to `sink` from now on; nullptr sends them to standard error again.
void set_log_sink(LogSink sink);

// One whole line, given without its newline.
void log_line(std::string_view line);

}  // namespace motor_core
