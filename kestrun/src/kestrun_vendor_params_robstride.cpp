/*
 * Resolves a handle to its RobStride motor and forwards untyped parameter reads and writes to it;
 * a handle of any other vendor fails with invalid_argument before the motor is reached. The
 * header's typed templates call these two and do the type matching.
 */
#include "kestrun_vendor_params_robstride.hpp"

#include <chrono>

namespace kestrun::vendor_params::robstride {

namespace {

Result<RobstrideMotor*> robstride_motor(HandleInner& handle) {
  auto* m = std::get_if<std::shared_ptr<RobstrideMotor>>(&handle);
  if (!m) return fail(MotorError::invalid_argument("RobStride parameter access requires a RobStride motor"));
  return m->get();
}

}  // namespace

Result<ParameterValue> get_value(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms) {
  auto m = robstride_motor(handle);
  if (!m) return fail(m.error());
  return (*m)->get_parameter(param_id, std::chrono::milliseconds(timeout_ms));
}

Status write_value(HandleInner& handle, uint16_t param_id, const ParameterValue& value) {
  auto m = robstride_motor(handle);
  if (!m) return fail(m.error());
  return (*m)->write_parameter(param_id, value);
}

}  // namespace kestrun::vendor_params::robstride
