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

case "${1:-}" in
  "") ;;
  --tests) packages+=("${tests_packages[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
