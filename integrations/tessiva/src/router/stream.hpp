// Per-connection settings of the periodic parameter push.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../model.hpp"

namespace tessiva::router {

struct ParamStream {
  std::vector<std::uint16_t> ids = robstride_realtime_ids();
  std::uint64_t every_ticks = 50;
  std::uint64_t count = 0;  // ticks counted while enabled with a bound motor
  std::uint64_t timeout_ms = 80;
  bool enabled = false;
  std::optional<Vendor> vendor;  // whose lists were applied last

  static std::vector<std::uint16_t> robstride_realtime_ids();
};

}  // namespace tessiva::router
