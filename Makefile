# make run  - install dependencies, build, start tessiva on 127.0.0.1:9002
# make test - install dependencies, build, run every test; then again under ASan + UBSan
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
BIND       ?= 127.0.0.1:9002
CMAKE_FLAGS = -G Ninja -DQM_WERROR=ON

.PHONY: all deps build build-asan test test-native test-asan run clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-native test-asan

run: build
	@if [ ! -x $(BUILD)/integrations/tessiva/tessiva ]; then \
	  echo "tessiva is not built yet in this tree; nothing to start" >&2; exit 1; fi
	exec $(BUILD)/integrations/tessiva/tessiva --bind $(BIND)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
