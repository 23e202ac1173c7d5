#!/usr/bin/env bash
# Runs every libFuzzer target built in $1: first its regression inputs once each, then fuzzing for
# FUZZ_SECONDS on the committed seeds (new inputs go to $1/corpus, never into the repository).
# Prints one line of figures per target; fails on any crash, sanitizer report or violated check.
set -uo pipefail
shopt -s nullglob
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0
# Stack traces with file and line, from clang 16's own symbolizer (llvm-16).
[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer

for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  binary="$build/tests/fuzz/${target}_fuzzer"
  work="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$build/logs" "$build/artifacts"
  if [ ! -x "$binary" ]; then
    echo "$target: FAILED (no $binary)"; status=1; continue
  fi

  regressions=(tests/fuzz/regressions/"$target"/*)
  if [ ${#regressions[@]} -gt 0 ] && ! "$binary" "${regressions[@]}" >"$build/logs/$target.regressions.log" 2>&1; then
    echo "$target: FAILED replaying its regression inputs"
    grep -E -A12 '^(==[0-9]+==ERROR|violated:|.*runtime error:)' "$build/logs/$target.regressions.log" | head -40
    status=1; continue
  fi

  dictionary=()
  [ -f "tests/fuzz/$target.dict" ] && dictionary=(-dict="tests/fuzz/$target.dict")

  # -timeout: an input that takes ten seconds is a hang. Crashing inputs land in $build/artifacts.
  if "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${dictionary[@]}" \
       -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1; then
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
    corpus=$(sed -nE 's/.* corp: ([0-9]+\/[0-9]+[a-zA-Z]*).*/\1/p' <<<"$done_line")
    echo "$target: ok, ${#regressions[@]} regression inputs, $runs runs in ${seconds} s, $rate exec/s, cov $cov, ft $ft, corpus $corpus"
  else
    echo "$target: FAILED"; grep -E -A25 '^(==[0-9]+==ERROR|violated:|.*runtime error:)' "$log" | head -60
    ls "$build/artifacts/$target-"* 2>/dev/null
    status=1
  fi
done
exit $status
