/*
 * kestrun_example: one Damiao motor through the kestrun C interface.
 *
 *   kestrun_example [CHANNEL|SERIAL_DEVICE] [MOTOR_ID] [FEEDBACK_ID] [MODEL]
 *
 * CHANNEL is a SocketCAN interface (default can0, brought up beforehand with `ip link`); an
 * argument starting with '/' is the serial device of the Damiao USB-to-CAN bridge instead
 * (921600 baud). MOTOR_ID and FEEDBACK_ID accept decimal or 0x-hexadecimal (defaults 0x01 and
 * 0x11), MODEL is a Damiao model name (default 4310).
 *
 * It prints the library's version and capabilities, opens the bus, enables the motor, reads its
 * state a few times, disables it and frees everything. When the bus cannot be opened (no such
 * interface, no adapter, no CAN support in the kernel) it prints why and exits 0: that is the
 * expected outcome on a machine without the hardware. Any later failure exits 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <kestrun.h>

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

static int parse_id(const char* text, unsigned* out) {
  char* end = NULL;
  unsigned long v = strtoul(text, &end, 0);
  if (end == text || *end != '\0' || v > 0xFFFF) return -1;
  *out = (unsigned)v;
  return 0;
}

/* Ends a run that failed after the bus was opened: the motor may be enabled, so shut the
 * controller down (disables every motor, closes the bus) before freeing it. */
static int abort_run(MotorController* controller, MotorHandle* motor) {
  if (motor_controller_shutdown(controller) != 0)
    fprintf(stderr, "shutdown failed: %s\n", motor_last_error_message());
  motor_handle_free(motor);
  motor_controller_free(controller);
  return 1;
}

static int fail(const char* what, MotorController* controller, MotorHandle* motor) {
  fprintf(stderr, "%s failed: %s\n", what, motor_last_error_message());
  return abort_run(controller, motor);
}

int main(int argc, char** argv) {
  const char* bus = argc > 1 ? argv[1] : "can0";
  unsigned motor_id = 0x01, feedback_id = 0x11;
  const char* model = argc > 4 ? argv[4] : "4310";
  MotorController* controller;
  MotorHandle* motor;
  MotorState state;
  int i;

  if ((argc > 2 && parse_id(argv[2], &motor_id) != 0) || (argc > 3 && parse_id(argv[3], &feedback_id) != 0) ||
      argc > 5) {
    fprintf(stderr, "usage: %s [CHANNEL|SERIAL_DEVICE] [MOTOR_ID] [FEEDBACK_ID] [MODEL]\n", argv[0]);
    return 2;
  }

  printf("kestrun %s\n", kestrun_version());
  printf("capabilities: %s\n", kestrun_capabilities_json());

  /* A CAN controller opens its bus when the first motor is added; the serial bridge at once. */
  if (bus[0] == '/') {
    printf("opening the Damiao serial bridge on %s\n", bus);
    controller = motor_controller_new_dm_serial(bus, 921600);
  } else {
    printf("opening SocketCAN channel %s\n", bus);
    controller = motor_controller_new_socketcan(bus);
  }
  if (controller == NULL) {
    printf("no bus: %s\n", motor_last_error_message());
    return 0;
  }
  motor = motor_controller_add_damiao_motor(controller, (uint16_t)motor_id, (uint16_t)feedback_id, model);
  if (motor == NULL) {
    printf("no bus: %s\n", motor_last_error_message());
    motor_controller_free(controller);
    return 0;
  }
  printf("motor 0x%02X (feedback 0x%02X, model %s) added\n", motor_id, feedback_id, model);

  if (motor_handle_enable(motor) != 0) return fail("enable", controller, motor);
  printf("enabled\n");
  /* The motor answers the enable command with its state; the controller's polling thread stores
   * it. Give it up to a second: no answer at all means a wrong ID or no motor on the bus. */
  memset(&state, 0, sizeof state);
  for (i = 0; i < 100 && !state.has_value; ++i) {
    if (motor_handle_get_state(motor, &state) != 0) return fail("get state", controller, motor);
    if (!state.has_value) sleep_ms(10);
  }
  if (!state.has_value) {
    fprintf(stderr, "no feedback from motor 0x%02X on feedback id 0x%02X\n", motor_id, feedback_id);
    return abort_run(controller, motor);
  }
  for (i = 0; i < 5; ++i) {
    if (motor_handle_request_feedback(motor) != 0) return fail("request feedback", controller, motor);
    sleep_ms(20);
    if (motor_handle_get_state(motor, &state) != 0) return fail("get state", controller, motor);
    /* The latest state the motor reported (this one, or an earlier one if it is late). */
    printf("state pos=%.4f rad vel=%.4f rad/s torq=%.4f Nm t_mos=%.1f t_rotor=%.1f status=%u\n", state.pos,
           state.vel, state.torq, state.t_mos, state.t_rotor, (unsigned)state.status_code);
  }
  if (motor_handle_disable(motor) != 0) return fail("disable", controller, motor);
  printf("disabled\n");

  motor_handle_free(motor);
  /* Frees the controller without sending anything more: the motor is already disabled. */
  motor_controller_free(controller);
  return 0;
}
