#!/bin/sh
# can-vm-or-skip.sh CAN_VM SKIP_CODE ARGS...: runs can-vm with ARGS, or, when the launcher is not
# there (a clone without ../shared beside it), says so on one line and exits with SKIP_CODE, which
# ctest counts as skipped rather than failed.
can_vm=$1
skip_code=$2
shift 2
if [ ! -x "$can_vm" ]; then
  echo "can-vm not found at $can_vm: SocketCAN tests skipped"
  exit "$skip_code"
fi
exec "$can_vm" "$@"
