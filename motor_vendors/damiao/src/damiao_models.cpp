/*
 * Holds a fixed table of Damiao models with their position, velocity and torque limits, and offers
 * two lookups on it. damiao_catalog wraps the table for lookup by model name.
 * match_models_by_limits scans the table in order and keeps each model whose three limits all lie
 * within a tolerance of the given values.
 */
#include "motor_vendors/damiao/damiao_models.hpp"

#include <array>
#include <cmath>

namespace motor_vendor_damiao {

namespace {

using motor_core::ModelSpec;

// 12.566f is the float nearest to that decimal, deliberately not 4*pi.
constexpr std::array<ModelSpec, 15> kModels{{
    {"damiao", "3507", 12.566f, 50.0f, 5.0f},
    {"damiao", "4310", 12.5f, 30.0f, 10.0f},
    {"damiao", "4310P", 12.5f, 50.0f, 10.0f},
    {"damiao", "4340", 12.5f, 10.0f, 28.0f},
    {"damiao", "4340P", 12.5f, 10.0f, 28.0f},
    {"damiao", "6006", 12.5f, 45.0f, 20.0f},
    {"damiao", "8006", 12.5f, 45.0f, 40.0f},
    {"damiao", "8009", 12.5f, 45.0f, 54.0f},
    {"damiao", "10010L", 12.5f, 25.0f, 200.0f},
    {"damiao", "10010", 12.5f, 20.0f, 200.0f},
    {"damiao", "H3510", 12.5f, 280.0f, 1.0f},
    {"damiao", "G6215", 12.5f, 45.0f, 10.0f},
    {"damiao", "H6220", 12.5f, 45.0f, 10.0f},
    {"damiao", "JH11", 12.5f, 10.0f, 12.0f},
    {"damiao", "6248P", 12.566f, 20.0f, 120.0f},
}};

// Written as "tolerance >= difference" so that a NaN on either side fails the comparison.
bool within(float row, float value, float tolerance) { return tolerance >= std::fabs(row - value); }

}  // namespace

const motor_core::StaticModelCatalog& damiao_catalog() {
  // Built once, on the first call, and shared by every later caller.
  static const motor_core::StaticModelCatalog catalog{"damiao", kModels};
  return catalog;
}

std::vector<std::string> match_models_by_limits(float p_max, float v_max, float t_max, float tolerance) {
  std::vector<std::string> out;
  // Several rows share limits, so more than one name can come back: limits 12.5, 10 and 28 with
  // tolerance 0.01 give 4340 and 4340P. A negative tolerance matches nothing.
  for (const auto& m : kModels) {
    if (within(m.p_max, p_max, tolerance) && within(m.v_max, v_max, tolerance) && within(m.t_max, t_max, tolerance))
      out.emplace_back(m.model);
  }
  return out;
}

}  // namespace motor_vendor_damiao
