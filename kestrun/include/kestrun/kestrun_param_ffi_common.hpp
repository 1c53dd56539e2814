// The two generic bodies behind every typed parameter accessor: a read that writes its value to
// the caller's pointer only on success, and a write. Each exported accessor, in its vendor's
// file, only picks the vendor operation and passes its arguments through.
#pragma once

#include <cstdint>
#include <utility>

#include "kestrun/kestrun_lib.hpp"

namespace kestrun::param_ffi {

// `read(VendorMotor&)` returns Result<T>.
template <class T, class Read>
int32_t ffi_get(MotorHandle* motor, T* out_value, Read&& read) {
  if (!motor || !out_value) return fail_with("motor or out_value is null");
  return with_handle(motor, [&](VendorMotor& inner) -> Status {
    Result<T> r = std::forward<Read>(read)(inner);
    if (!r) return fail(r.error());
    *out_value = *r;
    return {};
  });
}

// `write(VendorMotor&)` returns Status.
template <class Write>
int32_t ffi_run(MotorHandle* motor, Write&& write) {
  if (!motor) return fail_with("motor is null");
  return with_handle(motor, std::forward<Write>(write));
}

}  // namespace kestrun::param_ffi

// The typed accessors of a vendor whose parameters the library cannot reach: each call fails
// with `text` after the pointer test and the lock, whatever motor the handle holds, and nothing
// is sent.
#define KESTRUN_UNSUPPORTED_ACCESSORS(vendor, t, ctype, text)                                                    \
  KESTRUN_EXPORT int32_t motor_handle_##vendor##_get_param_##t(MotorHandle* motor, uint16_t, uint32_t,           \
                                                               ctype* out_value) noexcept {                      \
    return kestrun::param_ffi::ffi_get(motor, out_value, [](kestrun::VendorMotor&) -> kestrun::Result<ctype> {   \
      return kestrun::fail(kestrun::MotorError::unsupported(text));                                              \
    });                                                                                                          \
  }                                                                                                              \
  KESTRUN_EXPORT int32_t motor_handle_##vendor##_write_param_##t(MotorHandle* motor, uint16_t, ctype) noexcept { \
    return kestrun::param_ffi::ffi_run(motor, [](kestrun::VendorMotor&) -> kestrun::Status {                     \
      return kestrun::fail(kestrun::MotorError::unsupported(text));                                              \
    });                                                                                                          \
  }

#define KESTRUN_UNSUPPORTED_PARAMETERS(vendor, text)         \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, i8, int8_t, text)    \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, u8, uint8_t, text)   \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, u16, uint16_t, text) \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, u32, uint32_t, text) \
  KESTRUN_UNSUPPORTED_ACCESSORS(vendor, f32, float, text)
