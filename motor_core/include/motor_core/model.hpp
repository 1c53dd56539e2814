// Static per-vendor model catalogues with the limits that scale commands and feedback.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace motor_core {

struct ModelSpec {
  std::string_view vendor;
  std::string_view model;
  float p_max;
  float v_max;
  float t_max;
};

class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual const ModelSpec* get(std::string_view model) const = 0;
};

class StaticModelCatalog final : public ModelCatalog {
 public:
  constexpr StaticModelCatalog(std::string_view vendor, std::span<const ModelSpec> models)
      : vendor(vendor), models(models) {}
  // Exact, case-sensitive match on the model text; the first row in catalogue order wins.
  const ModelSpec* get(std::string_view model) const override {
    for (const auto& m : models)
      if (m.model == model) return &m;
    return nullptr;
  }

  std::string_view vendor;
  std::span<const ModelSpec> models;
};

}  // namespace motor_core
