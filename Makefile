# Thin front for CMake + Ninja. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: build run test deps test-deps configure page page-test e2e-test page-bench run-bench window-test acceptance-test native-test hostile-test known-speed-test load-test sanitize-test tsan-test fuzz-test bench package package-test clean

# The suites that exercise shared state across threads (DoT pool, DoH client, objects made once, the hostile
# table with its rows in flight together) run again under TSan.
TSAN_FILTER ?= Dot*:Doh*:Stdio*:MadeOnce*:Hostile*

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@scripts/install-deps.sh
	@scripts/install-npm.sh

test-deps:
	@scripts/install-deps.sh --test
	@scripts/install-npm.sh

configure:
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

run: build
	$(BUILD_DIR)/nimbrel

# Every suite: the native tests, then the same tests under AddressSanitizer + UBSan.
test: test-deps build
	scripts/run-tests.sh $(BUILD_DIR)

# The web root alone (build/page), and the page's own suites.
page: deps configure
	cmake --build $(BUILD_DIR) --target page

page-test: deps
	node --test tests/page/

e2e-test: test-deps build
	NIMBREL_BUILD_DIR=$(BUILD_DIR) node --test --test-concurrency=1 tests/e2e/

page-bench: test-deps build
	NIMBREL_BUILD_DIR=$(BUILD_DIR) node tests/bench/page-load.mjs
	NIMBREL_BUILD_DIR=$(BUILD_DIR) node tests/bench/runs.mjs

# Run figures alone: overhead against the network floor, the bridge, fairness.
run-bench: test-deps build
	NIMBREL_BUILD_DIR=$(BUILD_DIR) node tests/bench/runs.mjs

# The real window under Xvfb, driven by WebKitWebDriver; screenshots in artifacts/.
window-test: build
	NIMBREL_BUILD_DIR=$(BUILD_DIR) xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test --test-concurrency=1 tests/window/

# The whole program through its real window: lab resolvers of known speed, a run per transport,
# a restart; screenshots in artifacts/acceptance/.
acceptance-test: test-deps build
	NIMBREL_BUILD_DIR=$(BUILD_DIR) xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test --test-concurrency=1 tests/acceptance/

native-test: build
	cd $(BUILD_DIR) && ctest --output-on-failure

# Every transport's figure through the lab's delayed link, against the round trips it covers.
known-speed-test: test-deps build
	$(BUILD_DIR)/tests/lab/lab_known_speed_test

# The load suites alone (also part of the native tests): a thousand mixed probes through --stdio,
# and the DoT pool over two hundred servers that drop idle connections; prints the figures.
load-test: build
	$(BUILD_DIR)/tests/native/nimbrel_tests --gtest_filter='Load*'

# Every misbehaving server against every transport: one table, printed.
hostile-test: build
	$(BUILD_DIR)/tests/native/nimbrel_tests --gtest_filter='Hostile*'

sanitize-test: deps
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DNIMBREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_WITH_GUI=OFF
	cmake --build build-asan -j $(JOBS) --target nimbrel nimbrel_tests
	ASAN_OPTIONS=detect_leaks=0 build-asan/tests/native/nimbrel_tests

tsan-test: deps
	@[ -f build-tsan/build.ninja ] || cmake -S . -B build-tsan -G Ninja -DNIMBREL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_WITH_GUI=OFF
	cmake --build build-tsan -j $(JOBS) --target nimbrel nimbrel_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/native/nimbrel_tests --gtest_filter='$(TSAN_FILTER)'

# libFuzzer targets (clang 16, ASan + UBSan, assertions on, -O1 with line tables: quick to build,
# readable reports): regression inputs replayed, then FUZZ_SECONDS of fuzzing per target on the
# seeds in tests/fuzz/corpus/.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
fuzz-test: test-deps
	@[ -f build-fuzz/build.ninja ] || cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
	  -DNIMBREL_FUZZ=ON -DNIMBREL_SANITIZE=address,undefined -DNIMBREL_WITH_GUI=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers.sh build-fuzz

bench: build
	scripts/run-benchmarks.sh $(BUILD_DIR)

# The Debian package: $(BUILD_DIR)/nimbrel_<version>_<arch>.deb (install: apt install ./$(BUILD_DIR)/nimbrel_*.deb).
package: build
	cmake --build $(BUILD_DIR) --target package

# The package's fields and contents, and its program unpacked into a throwaway root, headless and
# as a window under Xvfb. A clean Debian 12 install of it: scripts/check-clean-install.sh.
package-test: test-deps package
	NIMBREL_BUILD_DIR=$(BUILD_DIR) xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test tests/package/

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
