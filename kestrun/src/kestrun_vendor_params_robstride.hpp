// RobStride parameters through the typed accessors: the value's type is the parameter table's,
// and an accessor of another type is refused rather than converted.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "kestrun_lib.hpp"
#include "motor_vendors/robstride/robstride_registers.hpp"

namespace kestrun::vendor_params::robstride {

using motor_vendor_robstride::ParameterValue;

// Reads with the motor's host-id fallback; the value comes back typed as the table says (U32 for
// an index the table does not know).
Result<ParameterValue> get_value(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms);
// The table's checks (known index, matching type) are the driver's.
Status write_value(HandleInner& handle, uint16_t param_id, const ParameterValue& value);

// The C value of one ParameterValue alternative.
template <class T>
std::optional<T> payload(const ParameterValue& v) {
  if constexpr (std::is_same_v<T, int8_t>)
    return v.as_i8();
  else if constexpr (std::is_same_v<T, uint8_t>)
    return v.as_u8();
  else if constexpr (std::is_same_v<T, uint16_t>)
    return v.as_u16();
  else if constexpr (std::is_same_v<T, uint32_t>)
    return v.as_u32();
  else
    return v.as_f32();
}

template <class T>
ParameterValue wrap(T v) {
  if constexpr (std::is_same_v<T, int8_t>)
    return ParameterValue::I8(v);
  else if constexpr (std::is_same_v<T, uint8_t>)
    return ParameterValue::U8(v);
  else if constexpr (std::is_same_v<T, uint16_t>)
    return ParameterValue::U16(v);
  else if constexpr (std::is_same_v<T, uint32_t>)
    return ParameterValue::U32(v);
  else
    return ParameterValue::F32(v);
}

template <class T>
Result<T> get_typed(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms) {
  auto v = get_value(handle, param_id, timeout_ms);
  if (!v) return fail(v.error());
  auto p = payload<T>(*v);
  if (!p) return fail(MotorError::protocol("RobStride parameter type mismatch"));
  return *p;
}

template <class T>
Status write_typed(HandleInner& handle, uint16_t param_id, T value) {
  return write_value(handle, param_id, wrap<T>(value));
}

}  // namespace kestrun::vendor_params::robstride
