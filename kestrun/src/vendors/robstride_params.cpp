// RobStride parameters through the typed accessors, each under two names: the value's type is
// the parameter table's, and an accessor of another type is refused rather than converted.
#include <chrono>
#include <optional>
#include <type_traits>

#include "kestrun/kestrun_lib.hpp"
#include "kestrun/kestrun_param_ffi_common.hpp"
#include "motor_vendors/robstride/robstride_motor.hpp"

using namespace kestrun;
using kestrun::param_ffi::ffi_get;
using kestrun::param_ffi::ffi_run;
using motor_vendor_robstride::ParameterValue;
using motor_vendor_robstride::RobstrideMotor;

namespace {

// motor_as yields null when the handle holds another vendor's motor, and that becomes an
// invalid-argument failure instead of a cast.
Result<RobstrideMotor*> parameter_motor(VendorMotor& handle) {
  auto* m = motor_as<RobstrideMotor>(handle);
  if (!m) return fail(MotorError::invalid_argument("RobStride parameter access requires a RobStride motor"));
  return m;
}

// The C value of one ParameterValue alternative.
template <class T>
std::optional<T> payload(const ParameterValue& v) {
  // Picks the accessor at compile time from T. Each one yields empty unless the value holds that
  // exact alternative, so no conversion happens. float, and any other T, lands on as_f32.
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
  // The reverse of payload: builds the alternative matching the C type, with float going to F32.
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

// Reads with the motor's host-id fallback; the value comes back typed as the table says (U32 for
// an index the table does not know).
template <class T>
Result<T> get_typed(VendorMotor& handle, uint16_t param_id, uint32_t timeout_ms) {
  // Refuses other vendors before any frame is sent.
  auto m = parameter_motor(handle);
  if (!m) return fail(m.error());
  // Read through the motor's host-id fallback. The value comes back typed as the parameter table
  // says.
  auto v = (*m)->get_parameter(param_id, std::chrono::milliseconds(timeout_ms));
  if (!v) return fail(v.error());
  auto p = payload<T>(*v);
  // A read whose type differs from the accessor's fails. For example, the u16 accessor on an f32
  // parameter gets an empty as_u16 and reports a type mismatch. An index the table does not know
  // is read as U32, so only the u32 accessor can read it.
  if (!p) return fail(MotorError::protocol("RobStride parameter type mismatch"));
  return *p;
}

// The table's checks (known index, matching type) are the driver's.
template <class T>
Status write_typed(VendorMotor& handle, uint16_t param_id, T value) {
  // The same vendor check as reads, done before anything is sent.
  auto m = parameter_motor(handle);
  if (!m) return fail(m.error());
  // The value is wrapped as the accessor's type and handed on; whether it is accepted is decided
  // there.
  return (*m)->write_parameter(param_id, wrap<T>(value));
}

}  // namespace

// Defines one read and one write export for a C type. ffi_get checks the handle and output pointer
// and fills the output, while ffi_run only checks the handle; the typed helpers do the work.
#define KESTRUN_ROBSTRIDE_ACCESSORS(get_name, write_name, ctype)                                              \
  KESTRUN_EXPORT int32_t get_name(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,                 \
                                  ctype* out_value) noexcept {                                                \
    return ffi_get(motor, out_value, [&](VendorMotor& h) { return get_typed<ctype>(h, param_id, timeout_ms); }); \
  }                                                                                                           \
  KESTRUN_EXPORT int32_t write_name(MotorHandle* motor, uint16_t param_id, ctype value) noexcept {            \
    return ffi_run(motor, [&](VendorMotor& h) { return write_typed<ctype>(h, param_id, value); });           \
  }

// Five types, each given a get_param_/write_param_ pair, then the same five again under
// param_get_/param_write_ names; both sets run the same code.
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_get_param_i8, motor_handle_robstride_write_param_i8, int8_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_get_param_u8, motor_handle_robstride_write_param_u8, uint8_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_get_param_u16, motor_handle_robstride_write_param_u16, uint16_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_get_param_u32, motor_handle_robstride_write_param_u32, uint32_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_get_param_f32, motor_handle_robstride_write_param_f32, float)

KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_param_get_i8, motor_handle_robstride_param_write_i8, int8_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_param_get_u8, motor_handle_robstride_param_write_u8, uint8_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_param_get_u16, motor_handle_robstride_param_write_u16, uint16_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_param_get_u32, motor_handle_robstride_param_write_u32, uint32_t)
KESTRUN_ROBSTRIDE_ACCESSORS(motor_handle_robstride_param_get_f32, motor_handle_robstride_param_write_f32, float)
