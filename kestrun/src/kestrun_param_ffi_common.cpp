// The typed parameter accessors of the C interface, 54 names. Each one hands its arguments and a
// vendor operation to ffi_get or ffi_run; the macros below only spell out that one line per name.
#include "kestrun_param_ffi_common.hpp"

#include "kestrun.h"
#include "kestrun_vendor_params_damiao.hpp"
#include "kestrun_vendor_params_robstride.hpp"

using namespace kestrun;
using kestrun::param_ffi::ffi_get;
using kestrun::param_ffi::ffi_run;

// Gives each accessor below C linkage and the KESTRUN_API marking from kestrun.h, so the symbol a
// C caller links against is exactly the name spelled in each definition or macro call.
#define KESTRUN_EXPORT extern "C" KESTRUN_API

namespace {

// The vendors whose parameters the library cannot reach yet: the call fails after the pointer
// test and the lock, whatever motor the handle holds, and nothing is sent.
template <class T>
Result<T> not_supported_read(const char* text) {
  // Returns the refusal as a Result of the accessor's own type, which is the Result<T> shape
  // ffi_get's read lambda must have; ffi_get then leaves out_value untouched and report turns the
  // error into -1 with the text recorded.
  return fail(MotorError::unsupported(text));
}

// One refusal text per vendor, shared by the ten accessors (five reads, five writes) that the
// vendor's macro call expands to, so a C caller tells these vendors apart only by this text.
constexpr const char* kMyActuatorText = "MyActuator parameter API not supported yet";
constexpr const char* kHexfellowText = "Hexfellow parameter API not supported yet";
// The refused accessors leave their id, timeout and value parameters unnamed and their lambdas
// capture nothing, so those arguments are never read; only the motor pointer and out_value are
// tested.
constexpr const char* kHightorqueText = "HighTorque parameter API not supported yet";

}  // namespace

// ---- Damiao: registers by id ----

KESTRUN_EXPORT int32_t motor_handle_damiao_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         float* out_value) noexcept {
  // ffi_get rejects a null motor or out_value before taking the lock; the lambda then runs under
  // the handle's lock, and its by-reference captures of param_id and timeout_ms hold because it
  // runs before ffi_get returns. The Damiao helper tests the id range, then the vendor, before any
  // register read.
  return ffi_get(motor, out_value,
                 [&](HandleInner& h) { return vendor_params::damiao::get_param_f32(h, param_id, timeout_ms); });
}

// Same path as the f32 read, ending in the u32 register read; *out_value is written only when that
// read succeeds.
KESTRUN_EXPORT int32_t motor_handle_damiao_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint32_t* out_value) noexcept {
  return ffi_get(motor, out_value,
                 [&](HandleInner& h) { return vendor_params::damiao::get_param_u32(h, param_id, timeout_ms); });
}

// A write has no output pointer, so ffi_run tests only motor; an id above 255 or a handle of
// another vendor fails inside the helper before any register write is issued.
KESTRUN_EXPORT int32_t motor_handle_damiao_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                           float value) noexcept {
  return ffi_run(motor, [&](HandleInner& h) { return vendor_params::damiao::write_param_f32(h, param_id, value); });
}

KESTRUN_EXPORT int32_t motor_handle_damiao_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                           uint32_t value) noexcept {
  return ffi_run(motor, [&](HandleInner& h) { return vendor_params::damiao::write_param_u32(h, param_id, value); });
}

// ---- RobStride: typed parameters, under two names each ----

#define KESTRUN_ROBSTRIDE_ACCESSORS(get_name, write_name, ctype)                                                      \
  KESTRUN_EXPORT int32_t get_name(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,                         \
                                  ctype* out_value) noexcept {                                                        \
    return ffi_get(motor, out_value, [&](HandleInner& h) {                                                            \
      return vendor_params::robstride::get_typed<ctype>(h, param_id, timeout_ms);                                     \
    });                                                                                                               \
  }                                                                                                                   \
  KESTRUN_EXPORT int32_t write_name(MotorHandle* motor, uint16_t param_id, ctype value) noexcept {                    \
    return ffi_run(motor,                                                                                             \
                   [&](HandleInner& h) { return vendor_params::robstride::write_typed<ctype>(h, param_id, value); }); \
  }

// Each call expands to one read and one write for one C type, and ctype picks the ParameterValue
// alternative through get_typed and write_typed. Reading a parameter the table types differently
// fails with the type-mismatch protocol error: the u8 getter on an f32 parameter returns -1 and
// leaves *out_value as it was. The second group of five expands to the same templates under
// param_get and param_write names, so both spellings behave identically.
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

// ---- MyActuator, HexFellow, HighTorque: always refused ----

#define KESTRUN_UNSUPPORTED_ACCESSORS(vendor, t, ctype, text)                                                    \
  KESTRUN_EXPORT int32_t motor_handle_##vendor##_get_param_##t(MotorHandle* motor, uint16_t, uint32_t,           \
                                                               ctype* out_value) noexcept {                      \
    return ffi_get(motor, out_value, [](HandleInner&) { return not_supported_read<ctype>(text); });              \
  }                                                                                                              \
  KESTRUN_EXPORT int32_t motor_handle_##vendor##_write_param_##t(MotorHandle* motor, uint16_t, ctype) noexcept { \
    return ffi_run(motor, [](HandleInner&) -> Status { return fail(MotorError::unsupported(text)); });           \
  }

#define KESTRUN_UNSUPPORTED_VENDOR(vendor, text)             \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, i8, int8_t, text)    \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, u8, uint8_t, text)   \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, u16, uint16_t, text) \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, u32, uint32_t, text) \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, f32, float, text)

KESTRUN_UNSUPPORTED_VENDOR(myactuator, kMyActuatorText)
KESTRUN_UNSUPPORTED_VENDOR(hexfellow, kHexfellowText)
KESTRUN_UNSUPPORTED_VENDOR(hightorque, kHightorqueText)
