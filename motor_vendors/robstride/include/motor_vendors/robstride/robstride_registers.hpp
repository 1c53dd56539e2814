// RobStride parameters: the typed value a parameter holds and the driver's static table of them.
// Parameters are always addressed by index; several names occur twice under different indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace motor_vendor_robstride {

// The value type of a parameter; the numeric codes are part of the C interface.
enum class ParameterType : uint8_t { I8 = 0, U8 = 1, U16 = 2, U32 = 3, F32 = 4 };

std::string_view parameter_type_name(ParameterType t);  // "I8", "U8", "U16", "U32", "F32"

// A parameter value tagged with its type. The variant's alternatives are in ParameterType order,
// so the tag is the variant index.
class ParameterValue {
 public:
  using Storage = std::variant<int8_t, uint8_t, uint16_t, uint32_t, float>;

  static ParameterValue I8(int8_t v) { return ParameterValue(Storage(std::in_place_index<0>, v)); }
  static ParameterValue U8(uint8_t v) { return ParameterValue(Storage(std::in_place_index<1>, v)); }
  static ParameterValue U16(uint16_t v) { return ParameterValue(Storage(std::in_place_index<2>, v)); }
  static ParameterValue U32(uint32_t v) { return ParameterValue(Storage(std::in_place_index<3>, v)); }
  static ParameterValue F32(float v) { return ParameterValue(Storage(std::in_place_index<4>, v)); }

  ParameterType type() const { return static_cast<ParameterType>(value_.index()); }
  const Storage& storage() const { return value_; }

  // The payload when the value has exactly this type, else nothing.
  std::optional<int8_t> as_i8() const { return get<0>(); }
  std::optional<uint8_t> as_u8() const { return get<1>(); }
  std::optional<uint16_t> as_u16() const { return get<2>(); }
  std::optional<uint32_t> as_u32() const { return get<3>(); }
  std::optional<float> as_f32() const { return get<4>(); }

  bool operator==(const ParameterValue&) const = default;

 private:
  explicit ParameterValue(Storage v) : value_(v) {}
  template <std::size_t I>
  auto get() const -> std::optional<std::variant_alternative_t<I, Storage>> {
    if (value_.index() != I) return std::nullopt;
    return std::get<I>(value_);
  }
  Storage value_;
};

// "F32(1.5)", "I8(-1)": for logs and test output.
std::string to_string(const ParameterValue& v);

struct ParameterInfo {
  std::string_view name;
  uint16_t index;
  ParameterType type;
};

// The whole table in its fixed order (ascending index).
std::span<const ParameterInfo> parameter_table();

// The row of an index; nothing for an index the driver does not know.
std::optional<ParameterInfo> parameter_info(uint16_t index);

// Indexes the driver itself uses.
inline constexpr uint16_t kParamRunMode = 0x7005;
inline constexpr uint16_t kParamSpdRef = 0x700A;
inline constexpr uint16_t kParamLocRef = 0x7016;
inline constexpr uint16_t kParamLocKp = 0x701E;
inline constexpr uint16_t kParamLimitSpd = 0x7017;
inline constexpr uint16_t kParamVelMax = 0x7024;
inline constexpr uint16_t kParamAccSet = 0x7025;
inline constexpr uint16_t kParamCanTimeout = 0x7028;
inline constexpr uint16_t kParamZeroSta = 0x7029;

// The values run_mode (0x7005) takes.
inline constexpr int8_t kRunModeMit = 0;
inline constexpr int8_t kRunModeProfilePosition = 1;
inline constexpr int8_t kRunModeVelocity = 2;
inline constexpr int8_t kRunModeCyclicPosition = 5;

}  // namespace motor_vendor_robstride
