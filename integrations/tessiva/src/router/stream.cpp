/*
 * Builds ParamStream's fixed, freshly allocated list of eight RobStride parameter ids.
 */
#include "stream.hpp"

namespace tessiva::router {

std::vector<std::uint16_t> ParamStream::robstride_realtime_ids() {
  return {0x7005, 0x7019, 0x701A, 0x701B, 0x701C, 0x3025, 0x302B, 0x302C};
}

}  // namespace tessiva::router
