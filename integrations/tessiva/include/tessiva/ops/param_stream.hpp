// Per-connection settings of the periodic parameter push, and the fixed ID lists a stream falls
// back to when a message names no IDs of its own. A plain value owned by its connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/target.hpp"

namespace tessiva::ops {

// The IDs a stream reads before any message names a list: the realtime list of the stream's
// default vendor (protocol/vendor_list.hpp).
std::vector<std::uint16_t> default_stream_ids();

// Longest interval a stream may ask for between two snapshots.
inline constexpr std::uint64_t kMaxStreamIntervalMs = 10000;
// The range a stream's per-read time-out is held to.
inline constexpr std::uint64_t kMinStreamTimeoutMs = 20;
inline constexpr std::uint64_t kMaxStreamTimeoutMs = 1000;

struct ParamStream {
  std::vector<std::uint16_t> ids = default_stream_ids();
  std::uint64_t every_ticks = 50;
  std::uint64_t count = 0;  // ticks counted while enabled with a bound motor
  std::uint64_t timeout_ms = 80;
  bool enabled = false;
  std::optional<Vendor> vendor;  // whose lists were applied last

  // Applies one stream message: switch, vendor, time-out, interval and count first, then the IDs.
  // An ID error leaves the earlier fields applied and the IDs as they were. `tick_ms` is the
  // connection's tick period.
  std::expected<void, std::string> apply_message(const Json& msg, std::uint64_t tick_ms, Vendor vendor);

  // Milliseconds between two snapshots on ticks of `tick_ms` (at least 1), saturating.
  std::uint64_t interval_ms(std::uint64_t tick_ms) const;
};

}  // namespace tessiva::ops
