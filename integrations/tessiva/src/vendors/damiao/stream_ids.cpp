// The Damiao registers a parameter stream reads, in the order the snapshot lists them.
#include "tessiva/vendors/damiao/adapter.hpp"

#include <array>
#include <cstddef>

namespace tessiva::vendors::damiao {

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

}  // namespace

std::span<const std::uint16_t> realtime_ids() { return kDamiaoRealtime; }
std::span<const std::uint16_t> full_ids() { return kDamiaoFull; }

}  // namespace tessiva::vendors::damiao
