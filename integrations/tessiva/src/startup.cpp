// Environment, token rule, start-up texts and the console lock.
#include "tessiva/startup.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "motor_core/text.hpp"
#include "tessiva/protocol/text.hpp"

namespace tessiva {

// An unset variable and a value that is not valid UTF-8 both give nullopt, so callers cannot tell
// them apart.
std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A missing, non-numeric or zero value falls back to kDefaultMaxConnections, and so does one
// larger than size_t can hold. For example, "8" gives 8 and "0" gives the default.
std::size_t max_connections_from(const std::optional<std::string>& value) {
  const auto n = value ? motor_core::parse_unsigned_decimal(*value) : std::nullopt;
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultMaxConnections;
  return static_cast<std::size_t>(*n);
}

// Any set value turns debugging on, even an empty one, as long as it is valid UTF-8.
bool debug_enabled() { return env_text(kDebugEnv).has_value(); }

// A missing, unparsable or zero value gives kDefaultIdleTimeout. Larger values are capped at
// kMaxIdleTimeout, so an oversized number cannot make an out-of-range duration.
std::chrono::milliseconds idle_timeout_of(const char* value) {
  const auto ms = value ? motor_core::parse_unsigned_decimal(value) : std::nullopt;
  if (!ms || *ms == 0) return kDefaultIdleTimeout;
  return std::chrono::milliseconds(std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(kMaxIdleTimeout.count())));
}

std::chrono::milliseconds idle_timeout() { return idle_timeout_of(std::getenv(std::string(kIdleTimeoutEnv).c_str())); }

// This is only a text prefix match. Other 127.x addresses, "localhost" without a port and any
// other form need a token.
bool bind_is_loopback(std::string_view bind) {
  return bind.starts_with("127.0.0.1:") || bind.starts_with("[::1]:") || bind.starts_with("localhost:");
}

// Returns nullopt when the server may start. Otherwise it returns the error text to print. A
// loopback bind needs no token, and any other bind needs a non-empty one.
std::optional<std::string> check_token_rule(std::string_view bind, const std::optional<std::string>& token) {
  if (bind_is_loopback(bind)) return std::nullopt;
  if (token && !token->empty()) return std::nullopt;
  return std::string("QUILLOMARIN_WS_TOKEN is required when binding tessiva to non-loopback addresses");
}

// Case-insensitive: the text matches if any listed phrase appears anywhere in it.
bool is_benign_ws_disconnect(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  for (std::string_view phrase :
       {"broken pipe", "connection reset", "ws recv error", "connection closed", "handshake not finished"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string quoted_error(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string banner_line(const commands::ServerConfig& cfg) {
  return "tessiva listening on ws://" + cfg.bind + " (router_mode=standby, dynamic_target=true, dt_ms=" +
         std::to_string(cfg.dt_ms) + ")";
}

// The latest detail is always kept. An event is printed at once only if no line was printed in the
// last kInterval. Events inside that interval are just counted.
std::optional<std::string> RateLimitedLog::event(std::string_view detail, Clock::time_point now) {
  latest_detail_ = detail;
  if (last_line_ && now - *last_line_ < kInterval) {
    ++unreported_;
    return std::nullopt;
  }
  // Nothing is pending, so this is a plain line and it starts a new interval.
  if (unreported_ == 0) {
    last_line_ = now;
    return what_ + ": " + latest_detail_ + tail_;
  }
  // This event and the ones not yet reported, since the last line.
  ++unreported_;
  // The count includes this event, so 3 suppressed events followed by this one are reported as "4
  // more times".
  return summary(now);
}

// Lets a caller report suppressed events when no new event comes. It is due kInterval after the
// last printed line, and only if events are pending.
std::optional<std::string> RateLimitedLog::flush(Clock::time_point now) {
  const auto due = flush_due();
  if (!due || now < *due) return std::nullopt;
  return summary(now);
}

std::optional<RateLimitedLog::Clock::time_point> RateLimitedLog::flush_due() const {
  if (unreported_ == 0 || !last_line_) return std::nullopt;
  return *last_line_ + kInterval;
}

// The seconds are truncated, so 1.9 s shows as "1s". The count is reset and the interval restarts
// at now, so an event soon after this summary is counted again.
std::string RateLimitedLog::summary(Clock::time_point now) {
  const std::uint64_t count = unreported_;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_line_).count();
  unreported_ = 0;
  last_line_ = now;
  return what_ + " " + std::to_string(count) + " more times in " + std::to_string(seconds) + "s: " + latest_detail_ +
         tail_;
}

namespace {

// A function-local static, so the mutex exists before any thread first prints.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// The newline is added before locking. Each line then goes out in one fwrite plus a flush under a
// mutex shared by stdout and stderr, so lines from different threads never interleave.
void print_line(std::FILE* f, std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::lock_guard lock(console_mutex());
  std::fwrite(whole.data(), 1, whole.size(), f);
  std::fflush(f);
}

}  // namespace

void print_out(std::string_view line) { print_line(stdout, line); }
void print_err(std::string_view line) { print_line(stderr, line); }

}  // namespace tessiva
