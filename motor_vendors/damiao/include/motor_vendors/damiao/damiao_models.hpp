// The Damiao model catalogue: per-model limits over which MIT commands and feedback are scaled.
#pragma once

#include <string>
#include <vector>

#include "motor_core/model.hpp"

namespace motor_vendor_damiao {

// The 15 Damiao models in their fixed order; model names compare exactly ("4310p" is no model).
const motor_core::StaticModelCatalog& damiao_catalog();

// Catalogue models whose three limits all lie within `tolerance` of the given ones (bounds
// inclusive, computed in single precision), in catalogue order. A NaN anywhere matches nothing.
std::vector<std::string> match_models_by_limits(float p_max, float v_max, float t_max, float tolerance);

}  // namespace motor_vendor_damiao
