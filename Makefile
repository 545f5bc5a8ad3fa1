# Two entry points: `make run` and `make test`. Both install missing Debian
# packages first, then configure and build with CMake + Ninja into build/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench build-cost clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p run/storage
	$(BUILD_DIR)/src/shell/quorbel-agent --config run/agent.json

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/quorbel_bench

# Cold-build cost of HEAD (or REF=...) in a temporary clone, compiler cache off.
REF ?= HEAD
build-cost: deps
	@bash scripts/build-cost.sh -j $(JOBS) $(REF)

clean:
	rm -rf $(BUILD_DIR)
