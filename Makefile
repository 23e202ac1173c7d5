# Thin front for CMake + Ninja. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: build run test deps test-deps configure native-test sanitize-test bench clean

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh --test

configure:
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

run: build
	$(BUILD_DIR)/nimbrel

# Every suite: the native tests, then the same tests under AddressSanitizer + UBSan.
test: test-deps build
	scripts/run-tests.sh $(BUILD_DIR)

native-test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2

sanitize-test: deps
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DNIMBREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j 2

bench: build
	scripts/run-benchmarks.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
