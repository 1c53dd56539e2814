// The RobStride model catalogue: the limits over which MIT commands and status frames scale.
#pragma once

#include <string_view>

#include "motor_core/model.hpp"

namespace motor_vendor_robstride {

// Seven rows, in this order: rs-00 .. rs-06. Every p_max is 4 pi as a float (bit pattern
// 0x41490FDB).
const motor_core::StaticModelCatalog& robstride_catalog();

// The gain limits are not catalogue columns: the large frames (rs-03, rs-04, rs-06) take
// kp up to 5000 and kd up to 100, every other model 500 and 5.
struct GainLimits {
  float kp_max;
  float kd_max;
};
GainLimits robstride_gain_limits(std::string_view model);

}  // namespace motor_vendor_robstride
