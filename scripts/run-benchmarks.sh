#!/usr/bin/env bash
# Runs every benchmark program of the build in $1; each prints its own figures.
set -uo pipefail
build=${1:-build}
status=0
for bench in "$build"/tests/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "=== $(basename "$bench")"
  "$bench" || status=1
done
exit $status
