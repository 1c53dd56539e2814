#!/usr/bin/env bash
# Installs the Debian packages that building and running tessiva and kestrun need; with --tests
# also those of the test suite (GoogleTest, the QEMU pieces of can-vm, Python for the examples,
# Chromium for the browser page).
# Safe to run again: when everything is present it does nothing and exits 0.
#
#   scripts/install-deps.sh            # what `make run` and `make install` need
#   scripts/install-deps.sh --tests    # what `make test` needs as well
set -euo pipefail

packages=(
  g++ gcc cmake ninja-build make pkg-config
  libboost1.81-dev nlohmann-json3-dev libicu-dev
)
tests_packages=(
  libgtest-dev libgmock-dev googletest
  # can-vm boots a real kernel for the SocketCAN tests; these are its needs
  qemu-system-x86 busybox-static cpio
  # the Python example and the tests that run the examples
  python3 python3-websockets
  # the browser page's test opens it in a headless Chromium
  chromium
)

# The locks a package manager run holds: dpkg's (install) and apt's lists and archives (update,
# download).
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
apt_lock_wait_s=300
lock_wait_said=

# The first of the given lock files that some process holds locked, or nothing. lslocks sees
# apt's and dpkg's record locks as well as flock(1) holders; a lock is matched by its file's device
# and inode, since lslocks cannot name the file once the process that took it is gone.
held_lock() {
  local held lock id
  held=$(lslocks --noheadings --raw --output MAJ:MIN,INODE 2>/dev/null) || return 0
  for lock in "$@"; do
    id=$(stat -L -c '%Hd:%Ld %i' -- "$lock" 2>/dev/null) || continue
    if grep -qxF -- "$id" <<<"$held"; then
      echo "$lock"
      return 0
    fi
  done
}

# wait_for_locks SECONDS LOCK...: returns once none of the lock files is held, or fails after
# SECONDS. A fresh machine often runs its unattended upgrades right after boot, and apt itself
# gives up at once on its lists lock. Says once that it waits, however often it is called.
wait_for_locks() {
  local seconds=$1
  shift
  local waited=0 held
  while held=$(held_lock "$@") && [ -n "$held" ]; do
    if [ "$waited" -ge "$seconds" ]; then
      echo "install-deps: another package manager run still holds $held after ${seconds} s; run this again once it has finished" >&2
      return 1
    fi
    if [ -z "$lock_wait_said" ]; then
      echo "install-deps: waiting up to ${seconds} s for another package manager run to finish (it holds $held)" >&2
      lock_wait_said=1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

main() {
  case "${1:-}" in
    "") ;;
    --tests) packages+=("${tests_packages[@]}") ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac

  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done

  if [ ${#missing[@]} -eq 0 ]; then
    exit 0
  fi

  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi

  export DEBIAN_FRONTEND=noninteractive
  wait_for_locks "$apt_lock_wait_s" "${apt_locks[@]}" || exit 1
  apt-get update -qq
  # Another run may have started meanwhile: wait again, and have apt wait on dpkg's lock itself
  # should one start right after.
  wait_for_locks "$apt_lock_wait_s" "${apt_locks[@]}" || exit 1
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout="$apt_lock_wait_s" "${missing[@]}"
}

# Sourced (by its test), it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
