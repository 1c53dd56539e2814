// The parameter stream's settings: switch, interval in ticks, read time-out and ID list.
#include "tessiva/ops/param_stream.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "tessiva/protocol/id_list.hpp"
#include "tessiva/protocol/request_fields.hpp"
#include "tessiva/protocol/text.hpp"

namespace tessiva::router {

namespace {

constexpr std::array<std::uint16_t, 9> kDamiaoRealtime{0x0A, 0x15, 0x16, 0x17, 0x3C, 0x3D, 0x3E, 0x50, 0x51};

// 0x00-0x24, 0x32-0x38, 0x3B-0x41, 0x50, 0x51: every register the Damiao table knows.
constexpr auto kDamiaoFull = [] {
  std::array<std::uint16_t, 53> ids{};
  std::size_t n = 0;
  for (std::uint16_t r = 0x00; r <= 0x24; ++r) ids[n++] = r;
  for (std::uint16_t r = 0x32; r <= 0x38; ++r) ids[n++] = r;
  for (std::uint16_t r = 0x3B; r <= 0x41; ++r) ids[n++] = r;
  ids[n++] = 0x50;
  ids[n++] = 0x51;
  return ids;
}();

constexpr std::array<std::uint16_t, 8> kRobstrideRealtime{0x7005, 0x7019, 0x701A, 0x701B,
                                                          0x701C, 0x3025, 0x302B, 0x302C};

constexpr std::array<std::uint16_t, 57> kRobstrideFull{
    0x300C, 0x300D, 0x300E, 0x300F, 0x3010, 0x3011, 0x3012, 0x3013, 0x3015, 0x3016, 0x3017, 0x3018,
    0x3019, 0x301A, 0x301B, 0x301D, 0x301E, 0x3020, 0x3021, 0x3022, 0x3023, 0x3024, 0x3025, 0x3026,
    0x3027, 0x3028, 0x3029, 0x302A, 0x302B, 0x302C, 0x302D, 0x302E, 0x302F, 0x3030, 0x3031, 0x3033,
    0x3034, 0x3035, 0x3036, 0x3037, 0x3038, 0x3039, 0x303A, 0x303B, 0x303C, 0x303D, 0x303E, 0x303F,
    0x3041, 0x3042, 0x3043, 0x3044, 0x7005, 0x7019, 0x701A, 0x701B, 0x701C};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::expected<std::vector<std::uint16_t>, std::string> read_ids(const Json& v) {
  UniqueIds ids;
  if (v.is_string()) {
    std::string_view rest = v.get_ref<const std::string&>();
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = trim_unicode(rest.substr(0, comma));
      if (!token.empty()) {
        auto id = commands::parse_hex_or_dec(token);
        if (!id) return std::unexpected(id.error());
        ids.add(*id);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (v.is_array()) {
    for (const Json& e : v) {
      if (e.is_string()) {
        auto id = commands::parse_hex_or_dec(e.get_ref<const std::string&>());
        if (!id) return std::unexpected(id.error());
        ids.add(*id);
      } else if (e.is_number_unsigned()) {
        ids.add(static_cast<std::uint16_t>(e.get<std::uint64_t>() & 0xFFFF));
      } else {
        return std::unexpected("invalid param id: " + to_json_text(e));
      }
    }
  } else {
    return std::unexpected(std::string("params must be an array or comma-separated string"));
  }
  if (ids.empty()) return std::unexpected(std::string("params must not be empty"));
  return std::move(ids).take();
}

}  // namespace

std::span<const std::uint16_t> damiao_realtime_ids() { return kDamiaoRealtime; }
std::span<const std::uint16_t> damiao_full_ids() { return kDamiaoFull; }
std::span<const std::uint16_t> robstride_realtime_ids() { return kRobstrideRealtime; }
std::span<const std::uint16_t> robstride_full_ids() { return kRobstrideFull; }

std::uint64_t ParamStream::interval_ms(std::uint64_t tick_ms) const {
  return saturating_mul(every_ticks, std::max<std::uint64_t>(tick_ms, 1));
}

std::expected<void, std::string> ParamStream::apply_message(const Json& msg, std::uint64_t tick_ms, Vendor v) {
  enabled = commands::bool_or(msg, "enabled", false);
  vendor = v;
  timeout_ms = std::clamp(commands::unsigned_literal(msg, "timeout_ms").value_or(timeout_ms), kMinStreamTimeoutMs,
                          kMaxStreamTimeoutMs);

  const std::uint64_t tick = std::max<std::uint64_t>(tick_ms, 1);
  if (tick > kMaxStreamIntervalMs) {
    // No interval fits between one tick and the longest interval: a snapshot on every tick is
    // the closest the stream can come to what was asked.
    every_ticks = 1;
  } else {
    std::uint64_t interval = std::max(saturating_mul(every_ticks, tick_ms), tick_ms);
    if (auto ms = commands::unsigned_literal(msg, "interval_ms")) interval = *ms;
    interval = std::clamp(interval, tick, kMaxStreamIntervalMs);
    every_ticks = std::max<std::uint64_t>((interval + tick - 1) / tick, 1);
  }
  count = 0;

  const Json* given = commands::member(msg, "params");
  if (given == nullptr) given = commands::member(msg, "param_ids");
  if (given != nullptr) {
    auto read = read_ids(*given);
    if (!read) return std::unexpected(read.error());
    ids = std::move(*read);
    return {};
  }

  const Json* profile = commands::member(msg, "profile");
  const std::string name =
      to_lower_ascii(trim_unicode(profile != nullptr && profile->is_string() ? profile->get_ref<const std::string&>()
                                                                             : std::string_view("realtime")));
  const bool full = name == "all" || name == "full" || name == "observed" || name == "observation";
  std::span<const std::uint16_t> list;
  if (v == Vendor::Damiao)
    list = full ? damiao_full_ids() : damiao_realtime_ids();
  else if (v == Vendor::Robstride)
    list = full ? robstride_full_ids() : robstride_realtime_ids();
  ids.assign(list.begin(), list.end());
  return {};
}

}  // namespace tessiva::router
