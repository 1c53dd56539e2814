/*
 * Resolves a handle to its Damiao motor and forwards parameter reads and writes to the motor's
 * register calls, with the parameter id used as the register id. Each function calls
 * damiao_register first, so a bad id or a handle of another vendor fails before any register call,
 * and the narrowing cast to uint8_t only ever sees ids 0..255.
 */
#include "kestrun_vendor_params_damiao.hpp"

#include <chrono>

namespace kestrun::vendor_params::damiao {

namespace {

// The Damiao motor behind a handle, after the id check that comes first.
Result<DamiaoMotor*> damiao_register(HandleInner& handle, uint16_t param_id) {
  // This check is what keeps the later uint8_t casts exact: without it id 300 would reach register
  // 44.
  if (param_id > 255) return fail(MotorError::invalid_argument("Damiao parameter/register id must be in 0..=255"));
  auto* m = std::get_if<std::shared_ptr<DamiaoMotor>>(&handle);
  if (!m) return fail(MotorError::invalid_argument("Damiao parameter access requires a Damiao motor"));
  return m->get();
}

}  // namespace

Result<float> get_param_f32(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms) {
  auto m = damiao_register(handle, param_id);
  if (!m) return fail(m.error());
  return (*m)->get_register_f32(static_cast<uint8_t>(param_id), std::chrono::milliseconds(timeout_ms));
}

Result<uint32_t> get_param_u32(HandleInner& handle, uint16_t param_id, uint32_t timeout_ms) {
  auto m = damiao_register(handle, param_id);
  if (!m) return fail(m.error());
  return (*m)->get_register_u32(static_cast<uint8_t>(param_id), std::chrono::milliseconds(timeout_ms));
}

Status write_param_f32(HandleInner& handle, uint16_t param_id, float value) {
  auto m = damiao_register(handle, param_id);
  if (!m) return fail(m.error());
  return (*m)->write_register_f32(static_cast<uint8_t>(param_id), value);
}

Status write_param_u32(HandleInner& handle, uint16_t param_id, uint32_t value) {
  auto m = damiao_register(handle, param_id);
  if (!m) return fail(m.error());
  return (*m)->write_register_u32(static_cast<uint8_t>(param_id), value);
}

}  // namespace kestrun::vendor_params::damiao
