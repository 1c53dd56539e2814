#!/usr/bin/env bash
# The package-manager lock wait of scripts/install-deps.sh, run on lock files of its own: nothing
# is installed and apt's real locks are not touched. Holders take the lock both ways a package
# manager run can hold one: a POSIX record lock, as apt and dpkg take it, and flock(1).
#
#   install_deps_test.sh SCRIPT
set -uo pipefail

script=$(readlink -f "$1")
work=$(readlink -f "$(mktemp -d)")
holders=()
cleanup() {
  local pid
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check_equal() {  # check_equal WHAT ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    failures=$((failures + 1))
    printf 'FAILED: %s\n  expected: %q\n  actual:   %q\n' "$1" "$3" "$2"
  fi
}

# hold KIND FILE SECONDS: takes the lock in a background process for SECONDS and returns once it
# is held.
hold() {
  local kind=$1 file=$2 seconds=$3 fd line
  case $kind in
    posix) exec {fd}< <(exec python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))' "$file" "$seconds") ;;
    # The sleep inherits the locked descriptor: the lock goes with it.
    flock) exec {fd}< <(exec {lfd}>>"$file"; flock -x "$lfd"; echo held; exec sleep "$seconds") ;;
  esac
  holders+=("$!")
  read -r -u "$fd" line
  check_equal "$kind holder took the lock" "$line" "held"
}

now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }

# run_wait SCRIPT_TEXT: runs SCRIPT_TEXT in a shell that has sourced install-deps.sh; sets out,
# err, rc and ms (how long it took).
run_wait() {
  local start
  start=$(now_ms)
  out=$(bash -c "source '$script'; $1" 2>"$work/err")
  rc=$?
  ms=$(($(now_ms) - start))
  err=$(cat "$work/err")
}

waiting() { echo "install-deps: waiting up to $1 s for another package manager run to finish (it holds $2)"; }
gave_up() { echo "install-deps: another package manager run still holds $2 after $1 s; run this again once it has finished"; }

for kind in posix flock; do
  lock="$work/$kind.lock"
  other="$work/other.lock"
  : >"$lock"
  : >"$other"

  # Nothing held (one of the files does not even exist): back at once, silent.
  run_wait "wait_for_locks 30 '$work/absent.lock' '$other' '$lock'"
  check_equal "$kind, free: status, output" "$rc|$out|$err" "0||"

  # Held for longer than the wait: one line on starting to wait, one on giving up, not before
  # the time is over. Named through a link to the file too.
  hold "$kind" "$lock" 60
  ln -sf "$lock" "$work/link.lock"
  run_wait "wait_for_locks 2 '$other' '$work/link.lock'"
  check_equal "$kind, held: status, output" "$rc|$out|$err" "1||$(waiting 2 "$work/link.lock")
$(gave_up 2 "$work/link.lock")"
  [ "$ms" -ge 2000 ] || check_equal "$kind, held: waited the whole time (ms)" "$ms" ">= 2000"
  [ "$ms" -lt 60000 ] || check_equal "$kind, held: gave up in time (ms)" "$ms" "< 60000"

  # Called again while still held, in the same run: the waiting line is not repeated.
  run_wait "wait_for_locks 1 '$lock' || echo failed; wait_for_locks 1 '$lock' || echo failed"
  check_equal "$kind, held twice: status, output" "$rc|$out|$err" "0|failed
failed|$(waiting 1 "$lock")
$(gave_up 1 "$lock")
$(gave_up 1 "$lock")"
  kill "${holders[-1]}" 2>/dev/null

  # Released during the wait: it goes on, having said once that it waited.
  hold "$kind" "$other" 2
  run_wait "wait_for_locks 60 '$lock' '$other'"
  check_equal "$kind, released: status, output" "$rc|$out|$err" "0||$(waiting 60 "$other")"
  [ "$ms" -lt 60000 ] || check_equal "$kind, released: went on before the time was over (ms)" "$ms" "< 60000"
done

echo "install-deps lock wait: $failures failure(s)"
[ "$failures" -eq 0 ]
