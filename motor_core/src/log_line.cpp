// The core's log lines and where they go.
#include "motor_core/log_line.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace motor_core {

namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink); }

void log_line(std::string_view line) {
  if (const LogSink sink = g_sink.load()) return sink(line);
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace motor_core
