/*
 * kestrun: drive Damiao, RobStride, MyActuator, HexFellow and HighTorque motors over CAN from C.
 *
 * Objects
 *   MotorController  one CAN channel (or one Damiao serial bridge) with the motors of one vendor.
 *                    A CAN controller opens its bus when the first motor is added; that motor's
 *                    vendor decides the transport (HexFellow: CAN FD, the others: classic CAN)
 *                    and from then on the controller takes only motors of that vendor.
 *   MotorHandle      one motor. Freeing a handle drops only the caller's reference: the motor
 *                    stays registered with its controller. A handle may outlive its controller.
 *
 * Conventions
 *   - Constructors return a new object or NULL; operations return 0 on success and -1 on failure.
 *   - On failure the reason is stored for the calling thread and read with
 *     motor_last_error_message(); a successful call leaves the previous text in place.
 *   - Angles are radians, angular velocities radians per second, torques newton-metres,
 *     time-outs milliseconds.
 *   - Every call on one object is serialised by that object's lock, held across bus waits. Handle
 *     calls never take their controller's lock. Never free an object while a call on it runs.
 */
#ifndef KESTRUN_H
#define KESTRUN_H

#include <stdint.h>

#if defined(__GNUC__)
#define KESTRUN_API __attribute__((visibility("default")))
#else
#define KESTRUN_API
#endif

/* The library never lets a C++ exception out; C++ callers may rely on it. */
#ifdef __cplusplus
#define KESTRUN_NOEXCEPT noexcept
extern "C" {
#else
#define KESTRUN_NOEXCEPT
#endif

typedef struct MotorController MotorController;
typedef struct MotorHandle MotorHandle;

/*
 * The state record filled by motor_handle_get_state: 36 bytes, 4-byte alignment, native byte order.
 *   offset  0  has_value       1 when a decoded state is present; 0 and every other field 0 if not
 *   offset  4  can_id          Damiao: id nibble of the feedback; RobStride: device id of the status
 *                              frame; HighTorque: source id of the reply; MyActuator, HexFellow: low
 *                              8 bits of the motor id
 *   offset  8  arbitration_id  CAN identifier the state came on (0 for HexFellow)
 *   offset 12  status_code     Damiao: status nibble; RobStride: fault flags (bit 0 undervoltage,
 *                              1 overcurrent, 2 overtemperature, 3 encoder, 4 stall, 5 uncalibrated);
 *                              MyActuator: command byte of the reply; HexFellow: NMT state of the
 *                              last heartbeat; HighTorque: 0
 *   offset 16  pos, vel, torq  rad, rad/s, N·m (MyActuator: torq is the current in amperes)
 *   offset 28  t_mos, t_rotor  temperatures (0 where the vendor reports none)
 * HexFellow states are queried live (20 ms), the others come from the last feedback received.
 * The padding bytes after can_id and status_code are never written.
 */
typedef struct MotorState {
  int32_t has_value;
  uint8_t can_id;
  uint32_t arbitration_id;
  uint8_t status_code;
  float pos;
  float vel;
  float torq;
  float t_mos;
  float t_rotor;
} MotorState;

/* ---- library ---- */
KESTRUN_API const char* kestrun_version(void) KESTRUN_NOEXCEPT;
/* A JSON document (static storage, the same pointer on every call). */
KESTRUN_API const char* kestrun_capabilities_json(void) KESTRUN_NOEXCEPT;
/* The calling thread's last failure text ("ok" before the first). Valid until the next failure
 * on this thread. */
KESTRUN_API const char* motor_last_error_message(void) KESTRUN_NOEXCEPT;

/* ---- controller lifecycle ---- */
/* The two names are one function: the transport follows the vendor of the first motor added. */
KESTRUN_API MotorController* motor_controller_new_socketcan(const char* channel) KESTRUN_NOEXCEPT;
KESTRUN_API MotorController* motor_controller_new_socketcanfd(const char* channel) KESTRUN_NOEXCEPT;
/* A Damiao controller on the serial bridge; the port is opened at once. */
KESTRUN_API MotorController* motor_controller_new_dm_serial(const char* serial_port, uint32_t baud) KESTRUN_NOEXCEPT;
/* Stops the polling thread; sends nothing (call motor_controller_shutdown first to stop motors).
 * NULL is ignored. */
KESTRUN_API void motor_controller_free(MotorController* controller) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_controller_close_bus(MotorController* controller) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_controller_shutdown(MotorController* controller) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_controller_enable_all(MotorController* controller) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_controller_disable_all(MotorController* controller) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_controller_poll_feedback_once(MotorController* controller) KESTRUN_NOEXCEPT;

/* ---- adding motors ---- */
KESTRUN_API MotorHandle* motor_controller_add_damiao_motor(MotorController* controller, uint16_t motor_id,
                                                           uint16_t feedback_id, const char* model) KESTRUN_NOEXCEPT;
KESTRUN_API MotorHandle* motor_controller_add_hexfellow_motor(MotorController* controller, uint16_t motor_id,
                                                              uint16_t feedback_id, const char* model) KESTRUN_NOEXCEPT;
KESTRUN_API MotorHandle* motor_controller_add_hightorque_motor(MotorController* controller, uint16_t motor_id,
                                                               uint16_t feedback_id,
                                                               const char* model) KESTRUN_NOEXCEPT;
KESTRUN_API MotorHandle* motor_controller_add_myactuator_motor(MotorController* controller, uint16_t motor_id,
                                                               uint16_t feedback_id,
                                                               const char* model) KESTRUN_NOEXCEPT;
KESTRUN_API MotorHandle* motor_controller_add_robstride_motor(MotorController* controller, uint16_t motor_id,
                                                              uint16_t feedback_id, const char* model) KESTRUN_NOEXCEPT;
/* NULL is ignored. */
KESTRUN_API void motor_handle_free(MotorHandle* motor) KESTRUN_NOEXCEPT;

/* ---- handle commands and state ---- */
KESTRUN_API int32_t motor_handle_enable(MotorHandle* motor) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_disable(MotorHandle* motor) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_clear_error(MotorHandle* motor) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_set_zero_position(MotorHandle* motor) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_store_parameters(MotorHandle* motor) KESTRUN_NOEXCEPT;
/* mode: 1 MIT, 2 position-velocity, 3 velocity, 4 force-position, 5 RobStride cyclic position. */
KESTRUN_API int32_t motor_handle_ensure_mode(MotorHandle* motor, uint32_t mode, uint32_t timeout_ms) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_send_mit(MotorHandle* motor, float pos, float vel, float kp, float kd,
                                          float tau) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_send_pos_vel(MotorHandle* motor, float pos, float vlim) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_send_vel(MotorHandle* motor, float vel) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_send_force_pos(MotorHandle* motor, float pos, float vlim,
                                                float ratio) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_send_pos_vel_pp(MotorHandle* motor, float pos, float vel,
                                                           float acc) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_send_pos_vel_csp(MotorHandle* motor, float pos, float vel) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_request_feedback(MotorHandle* motor) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_get_state(MotorHandle* motor, MotorState* out_state) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_set_can_timeout_ms(MotorHandle* motor, uint32_t timeout_ms) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_ping(MotorHandle* motor, uint8_t* out_device_id,
                                                uint8_t* out_responder_id) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_ping_host_id(MotorHandle* motor, uint16_t host_id, uint32_t timeout_ms,
                                                        uint8_t* out_device_id,
                                                        uint8_t* out_responder_id) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_get_fault_report(MotorHandle* motor, uint32_t* out_fault,
                                                            uint32_t* out_warning) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_set_active_report(MotorHandle* motor, uint8_t enable) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_set_device_id(MotorHandle* motor, uint8_t new_device_id) KESTRUN_NOEXCEPT;

/* ---- Damiao registers and the RobStride read with an explicit host id ---- */
KESTRUN_API int32_t motor_handle_get_register_f32(MotorHandle* motor, uint8_t rid, uint32_t timeout_ms,
                                                  float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_get_register_u32(MotorHandle* motor, uint8_t rid, uint32_t timeout_ms,
                                                  uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_write_register_f32(MotorHandle* motor, uint8_t rid, float value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_write_register_u32(MotorHandle* motor, uint8_t rid, uint32_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_get_param_f32_host_id(MotorHandle* motor, uint16_t param_id,
                                                                 uint16_t host_id, uint32_t timeout_ms,
                                                                 float* out_value) KESTRUN_NOEXCEPT;

/* ---- typed parameters ----
 * Damiao: the parameter id is the register id (0..255). RobStride: the accessor's type must be
 * the parameter's own type, no conversion. MyActuator, HexFellow and HighTorque: not supported
 * yet, every call fails. Reads write *out_value only on success. */

KESTRUN_API int32_t motor_handle_damiao_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                      float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_damiao_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                      uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_damiao_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                        float value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_damiao_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                        uint32_t value) KESTRUN_NOEXCEPT;

KESTRUN_API int32_t motor_handle_robstride_get_param_i8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                        int8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_get_param_u8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                        uint8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_get_param_u16(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint16_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_write_param_i8(MotorHandle* motor, uint16_t param_id,
                                                          int8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_write_param_u8(MotorHandle* motor, uint16_t param_id,
                                                          uint8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_write_param_u16(MotorHandle* motor, uint16_t param_id,
                                                           uint16_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                           uint32_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                           float value) KESTRUN_NOEXCEPT;

KESTRUN_API int32_t motor_handle_myactuator_get_param_i8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         int8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_get_param_u8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_get_param_u16(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                          uint16_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                          uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                          float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_write_param_i8(MotorHandle* motor, uint16_t param_id,
                                                           int8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_write_param_u8(MotorHandle* motor, uint16_t param_id,
                                                           uint8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_write_param_u16(MotorHandle* motor, uint16_t param_id,
                                                            uint16_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                            uint32_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_myactuator_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                            float value) KESTRUN_NOEXCEPT;

KESTRUN_API int32_t motor_handle_hexfellow_get_param_i8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                        int8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_get_param_u8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                        uint8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_get_param_u16(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint16_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_write_param_i8(MotorHandle* motor, uint16_t param_id,
                                                          int8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_write_param_u8(MotorHandle* motor, uint16_t param_id,
                                                          uint8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_write_param_u16(MotorHandle* motor, uint16_t param_id,
                                                           uint16_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                           uint32_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hexfellow_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                           float value) KESTRUN_NOEXCEPT;

KESTRUN_API int32_t motor_handle_hightorque_get_param_i8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         int8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_get_param_u8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_get_param_u16(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                          uint16_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_get_param_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                          uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_get_param_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                          float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_write_param_i8(MotorHandle* motor, uint16_t param_id,
                                                           int8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_write_param_u8(MotorHandle* motor, uint16_t param_id,
                                                           uint8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_write_param_u16(MotorHandle* motor, uint16_t param_id,
                                                            uint16_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_write_param_u32(MotorHandle* motor, uint16_t param_id,
                                                            uint32_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_hightorque_write_param_f32(MotorHandle* motor, uint16_t param_id,
                                                            float value) KESTRUN_NOEXCEPT;

/* Second names of the RobStride accessors, identical in behaviour. */
KESTRUN_API int32_t motor_handle_robstride_param_get_i8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                        int8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_get_u8(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                        uint8_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_get_u16(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint16_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_get_u32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         uint32_t* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_get_f32(MotorHandle* motor, uint16_t param_id, uint32_t timeout_ms,
                                                         float* out_value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_write_i8(MotorHandle* motor, uint16_t param_id,
                                                          int8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_write_u8(MotorHandle* motor, uint16_t param_id,
                                                          uint8_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_write_u16(MotorHandle* motor, uint16_t param_id,
                                                           uint16_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_write_u32(MotorHandle* motor, uint16_t param_id,
                                                           uint32_t value) KESTRUN_NOEXCEPT;
KESTRUN_API int32_t motor_handle_robstride_param_write_f32(MotorHandle* motor, uint16_t param_id,
                                                           float value) KESTRUN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_H */
