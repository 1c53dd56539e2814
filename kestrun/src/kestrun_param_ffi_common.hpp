// The two generic bodies behind every typed parameter accessor: a read that writes its value to
// the caller's pointer only on success, and a write. Each exported accessor only picks the vendor
// operation and passes its arguments through.
#pragma once

#include <cstdint>
#include <utility>

#include "kestrun_lib.hpp"

namespace kestrun::param_ffi {

// `read(HandleInner&)` returns Result<T>.
template <class T, class Read>
int32_t ffi_get(MotorHandle* motor, T* out_value, Read&& read) {
  if (!motor || !out_value) return fail_with("motor or out_value is null");
  return with_handle(motor, [&](HandleInner& inner) -> Status {
    Result<T> r = std::forward<Read>(read)(inner);
    if (!r) return fail(r.error());
    *out_value = *r;
    return {};
  });
}

// `write(HandleInner&)` returns Status.
template <class Write>
int32_t ffi_run(MotorHandle* motor, Write&& write) {
  if (!motor) return fail_with("motor is null");
  return with_handle(motor, std::forward<Write>(write));
}

}  // namespace kestrun::param_ffi
