# Two entry points: `make run` and `make test`. Both install missing Debian
# packages first, then configure and build with CMake + Ninja into build/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run demo test bench build-cost clean test-asan test-tsan

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-agent.sh $(BUILD_DIR)/src/shell/quorbel-agent run/agent.json run/storage

# Two agents keep run/demo/A and run/demo/B identical over loopback; Ctrl+C stops both.
demo: build
	@bash scripts/demo-sync.sh $(BUILD_DIR)/src/shell/quorbel-agent run/demo

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/quorbel_bench

# Sanitizer suites, each in its own folder; they take a while, so neither is
# part of `make test`. Any report fails the test it came from. Tests ask for
# impossible sizes to see the failure handled: the allocator returns null for
# them, as glibc does, instead of stopping the process.
SAN_JOBS ?= 4
SAN_DIR := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=allocator_may_return_null=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(SAN_DIR)/lsan.supp:print_suppressions=0
TSAN_ENV := TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1:suppressions=$(SAN_DIR)/tsan.supp

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DQUORBEL_SANITIZE=address -DQUORBEL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	$(ASAN_ENV) cmake --build build-asan -j $(SAN_JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(SAN_JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DQUORBEL_SANITIZE=thread -DQUORBEL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	$(TSAN_ENV) cmake --build build-tsan -j $(SAN_JOBS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(SAN_JOBS)

# Cold-build cost of HEAD (or REF=...) in a temporary clone, compiler cache off.
REF ?= HEAD
build-cost: deps
	@bash scripts/build-cost.sh -j $(JOBS) $(REF)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
