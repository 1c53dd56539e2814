/*
 * Holds the seven-row RobStride limit table, handed out as a catalogue built once on first call,
 * and the per-model kp and kd ceilings, chosen by model name.
 */
#include "motor_vendors/robstride/robstride_models.hpp"

#include <array>

namespace motor_vendor_robstride {

namespace {

constexpr float kFourPi = 12.566371f;  // 4 pi rounded to float: 0x41490FDB

constexpr std::array<motor_core::ModelSpec, 7> kModels{{
    {"robstride", "rs-00", kFourPi, 50.0f, 17.0f},
    {"robstride", "rs-01", kFourPi, 44.0f, 17.0f},
    {"robstride", "rs-02", kFourPi, 44.0f, 17.0f},
    {"robstride", "rs-03", kFourPi, 50.0f, 60.0f},
    {"robstride", "rs-04", kFourPi, 15.0f, 120.0f},
    {"robstride", "rs-05", kFourPi, 33.0f, 17.0f},
    {"robstride", "rs-06", kFourPi, 20.0f, 60.0f},
}};

}  // namespace

const motor_core::StaticModelCatalog& robstride_catalog() {
  static const motor_core::StaticModelCatalog catalog{"robstride", kModels};
  return catalog;
}

GainLimits robstride_gain_limits(std::string_view model) {
  // Matching is exact, so "RS-03" gets 500 and 5; create rejects names the catalogue lacks before
  // it asks for gains.
  if (model == "rs-03" || model == "rs-04" || model == "rs-06") return {5000.0f, 100.0f};
  return {500.0f, 5.0f};
}

}  // namespace motor_vendor_robstride
