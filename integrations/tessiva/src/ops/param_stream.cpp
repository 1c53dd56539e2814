// The parameter stream's settings: switch, interval in ticks, read time-out and ID list.
#include "tessiva/ops/param_stream.hpp"

#include <algorithm>
#include <limits>

#include "tessiva/protocol/id_list.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::ops {

namespace {

// Clamps at the largest uint64 instead of wrapping; a zero factor gives zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// An unsigned literal keeps its low 16 bits; any other element refuses the list.
protocol::IdItem param_id_element(const Json& e) {
  // Example: 65537 keeps its low 16 bits and becomes 1; negative or fractional numbers are not
  // unsigned and are refused.
  if (e.is_number_unsigned()) return static_cast<std::uint16_t>(e.get<std::uint64_t>() & 0xFFFF);
  return std::unexpected("invalid param id: " + protocol::to_json_text(e));
}

// An explicit list that reads to nothing is refused, so it cannot leave ids empty.
std::expected<std::vector<std::uint16_t>, std::string> read_ids(const Json& v) {
  if (!v.is_string() && !v.is_array())
    return std::unexpected(std::string("params must be an array or comma-separated string"));
  auto ids = protocol::read_id_list(v, {.refuse_bad_text = true, .element = param_id_element});
  if (ids && ids->empty()) return std::unexpected(std::string("params must not be empty"));
  return ids;
}

}  // namespace

std::vector<std::uint16_t> default_stream_ids() {
  const auto lists = vendors::adapter_for(protocol::kDefaultStreamVendor).stream_ids;
  if (lists == nullptr) return {};
  // False asks the adapter for the short list, not the full one.
  const std::span<const std::uint16_t> ids = lists(false);
  return {ids.begin(), ids.end()};
}

std::uint64_t ParamStream::interval_ms(std::uint64_t tick_ms) const {
  // A zero tick counts as 1 ms. Example: every 5 ticks at 20 ms gives 100 ms.
  return saturating_mul(every_ticks, std::max<std::uint64_t>(tick_ms, 1));
}

// Settings change in place in order, so an ids error leaves enabled, vendor, timeout, interval and
// count already updated while ids keep their old value.
std::expected<void, std::string> ParamStream::apply_message(const Json& msg, std::uint64_t tick_ms, Vendor v) {
  enabled = protocol::bool_or(msg, "enabled", false);
  vendor = v;
  // An absent timeout keeps the current one; either way it is clamped into range.
  timeout_ms = std::clamp(protocol::unsigned_literal(msg, "timeout_ms").value_or(timeout_ms), kMinStreamTimeoutMs,
                          kMaxStreamTimeoutMs);

  const std::uint64_t tick = std::max<std::uint64_t>(tick_ms, 1);
  if (tick > kMaxStreamIntervalMs) {
    // No interval fits between one tick and the longest interval: a snapshot on every tick is
    // the closest the stream can come to what was asked.
    every_ticks = 1;
  } else {
    // Without interval_ms the current interval is kept, at least one tick. Example: tick 30 ms and
    // interval 100 ms give (100 + 29) / 30 = 4 ticks, so a snapshot every 120 ms.
    std::uint64_t interval = std::max(saturating_mul(every_ticks, tick_ms), tick_ms);
    if (auto ms = protocol::unsigned_literal(msg, "interval_ms")) interval = *ms;
    interval = std::clamp(interval, tick, kMaxStreamIntervalMs);
    every_ticks = std::max<std::uint64_t>((interval + tick - 1) / tick, 1);
  }
  // Restarts the count so the next snapshot comes a full interval after this message.
  count = 0;

  // params wins over param_ids, and either replaces the profile's choice entirely.
  const Json* given = protocol::member(msg, "params");
  if (given == nullptr) given = protocol::member(msg, "param_ids");
  if (given != nullptr) {
    auto read = read_ids(*given);
    if (!read) return std::unexpected(read.error());
    ids = std::move(*read);
    return {};
  }

  const Json* profile = protocol::member(msg, "profile");
  const std::string name =
      protocol::to_lower_ascii(protocol::trim_unicode(profile != nullptr && profile->is_string() ? profile->get_ref<const std::string&>()
                                                                             : std::string_view("realtime")));
  // Any other name, the default realtime among them, picks the short list.
  const bool full = name == "all" || name == "full" || name == "observed" || name == "observation";
  std::span<const std::uint16_t> list;
  if (const auto lists = vendors::adapter_for(v).stream_ids; lists != nullptr) list = lists(full);
  ids.assign(list.begin(), list.end());
  return {};
}

}  // namespace tessiva::ops
