# make run     - install what the server needs, build tessiva alone, start it on $(BIND)
# make install - build tessiva and kestrun (no tests) and install them under $(DESTDIR)$(PREFIX)
# make test    - install the test dependencies too, build everything and run every test;
#                then again under ASan + UBSan
# make sim     - build the simulated Damiao motor of examples/sim alone ($(SIM_BUILD)) and start
#                it: a motor to try the examples on without hardware
#
# `make run` and `make install` share one lean build ($(RELEASE_BUILD)): no tests, no simulators,
# no benchmark, no GoogleTest, warnings not fatal. Only `make install` sets its install prefix, so
# that a `make run` (or `make`) afterwards leaves the prefix of the last install as it was.
# `make test` builds in $(BUILD) and $(ASAN_BUILD) with -Werror, as CI does.
BUILD         ?= build
ASAN_BUILD    ?= build-asan
RELEASE_BUILD ?= build-release
SIM_BUILD     ?= build-sim
SIM_ARGS      ?=
JOBS          ?= $(shell nproc)
BIND          ?= 127.0.0.1:9002
PREFIX        ?= /usr/local
DESTDIR       ?=
# Where the SocketCAN tests' VM launcher is looked for (default: ../shared/tools/can-vm).
QM_CAN_VM     ?=

TEST_FLAGS    = -G Ninja -DQM_WERROR=ON -DBUILD_TESTING=ON \
                $(if $(QM_CAN_VM),-DQM_CAN_VM=$(QM_CAN_VM),-UQM_CAN_VM)
RELEASE_FLAGS = -G Ninja -DQM_WERROR=OFF -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
# Its own build folder: the simulator needs the test-support pieces, which the shipped build leaves out.
SIM_FLAGS     = -G Ninja -DQM_WERROR=OFF -DBUILD_TESTING=OFF -DQM_SIM=ON -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps deps-test release build build-asan test test-native test-asan run sim install clean

all: release

deps:
	bash scripts/install-deps.sh

deps-test:
	bash scripts/install-deps.sh --tests

release: deps
	cmake -S . -B $(RELEASE_BUILD) $(RELEASE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

build: deps-test
	cmake -S . -B $(BUILD) $(TEST_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) $(TEST_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ctest lists skipped tests without their output: the reason the VM tests and the browser test
# gave is repeated once.
SKIP_REASON = grep -h -o -E "can-vm not found at .*: SocketCAN tests skipped|[^ ]+ not found on PATH: browser page test skipped.*" \
              $(1)/Testing/Temporary/LastTest.log 2>/dev/null | sort -u || true

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(call SKIP_REASON,$(BUILD))

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	@$(call SKIP_REASON,$(ASAN_BUILD))

test: test-native test-asan

run: deps
	cmake -S . -B $(RELEASE_BUILD) $(RELEASE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target tessiva
	exec $(RELEASE_BUILD)/integrations/tessiva/tessiva --bind $(BIND)

sim: deps
	cmake -S . -B $(SIM_BUILD) $(SIM_FLAGS)
	cmake --build $(SIM_BUILD) -j $(JOBS) --target sim_damiao_bridge
	exec $(SIM_BUILD)/examples/sim/sim_damiao_bridge $(SIM_ARGS)

# Run as root for a system prefix. The prefix is configured (not just given to `cmake --install`)
# because the library directory follows it: lib/ under most prefixes, lib/<multiarch>/ under /usr.
# ldconfig makes a freshly installed libkestrun.so.0 visible to the dynamic loader at once (for
# /usr/local/lib it is not, until the cache is rebuilt).
install: deps
	cmake -S . -B $(RELEASE_BUILD) $(RELEASE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD)
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(SIM_BUILD)
