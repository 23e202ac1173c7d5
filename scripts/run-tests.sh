#!/usr/bin/env bash
# Runs every test suite against the build in $1 and prints one closing line of counts.
set -uo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0
passed=0
failed=0

run_suite() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok"; passed=$((passed + 1))
  else
    echo "=== $name: FAILED"; failed=$((failed + 1)); status=1
  fi
}

run_suite "page unit tests" node --test tests/page/
run_suite "page end to end (Chromium)" env NIMBREL_BUILD_DIR="$build" node --test --test-concurrency=1 tests/e2e/
run_suite "real window (WebKitWebDriver, Xvfb)" env NIMBREL_BUILD_DIR="$build" \
  xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test --test-concurrency=1 tests/window/
run_suite "acceptance: the whole program in its window" env NIMBREL_BUILD_DIR="$build" \
  xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node --test --test-concurrency=1 tests/acceptance/
run_suite "native tests" bash -c "cd '$build' && ctest --output-on-failure -E '^hostile$'"
run_suite "hostile servers, one table" "$build/tests/native/nimbrel_tests" --gtest_filter='Hostile*'
run_suite "resolvers of known speed (delayed lab link)" "$build/tests/lab/lab_known_speed_test"
run_suite "native tests under ASan+UBSan" make --no-print-directory sanitize-test
run_suite "threaded suites under TSan" make --no-print-directory tsan-test
run_suite "Debian package" make --no-print-directory BUILD_DIR="$build" package-test
run_suite "fuzzing (libFuzzer, ASan+UBSan)" make --no-print-directory fuzz-test

echo "suites: $passed passed, $failed failed"
exit $status
