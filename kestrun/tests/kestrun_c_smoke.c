/* The header is plain C and the library links into a C program. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kestrun.h"
#include "quillomarin/version.hpp"

/* Fixes the record's layout as C callers see it: t_rotor, a float at offset 32, ends the 36-byte
   record. */
_Static_assert(sizeof(MotorState) == 36, "MotorState is 36 bytes");
_Static_assert(offsetof(MotorState, arbitration_id) == 8, "arbitration_id at 8");
_Static_assert(offsetof(MotorState, status_code) == 12, "status_code at 12");
_Static_assert(offsetof(MotorState, pos) == 16, "pos at 16");
_Static_assert(offsetof(MotorState, t_rotor) == 32, "t_rotor at 32");

static int checks = 0;

/* Returns 1 on failure so main can sum the failures, and counts every call so the passed total is
   checks minus failures. */
static int check(int ok, const char* what) {
  ++checks;
  if (!ok) fprintf(stderr, "FAILED: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  MotorController* c;
  MotorState st;
  failures += check(strcmp(kestrun_version(), QUILLOMARIN_VERSION) == 0, "version");
  /* This check must come before the first failing call, because the text starts as "ok" and each
     failing call below replaces it. */
  failures += check(strcmp(motor_last_error_message(), "ok") == 0, "fresh last error");
  failures += check(motor_handle_get_state(NULL, &st) == -1, "get_state(NULL)");
  failures += check(strcmp(motor_last_error_message(), "motor or out_state is null") == 0, "get_state text");
  /* Creating a controller for an interface that does not exist still returns a controller, but
     shutdown on it fails until a motor is added. */
  c = motor_controller_new_socketcanfd("nosuch0");
  failures += check(c != NULL, "new controller");
  failures += check(motor_controller_shutdown(c) == -1, "shutdown unbound");
  failures += check(
      strcmp(motor_last_error_message(), "controller has no motor; add a motor before calling this operation") == 0,
      "unbound text");
  motor_controller_free(c);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
