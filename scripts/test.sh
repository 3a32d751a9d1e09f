#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build, then one
# with AddressSanitizer and UndefinedBehaviorSanitizer that stops at the
# first report. Build trees go to build/release and build/sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run() {
  local tree=$1
  shift
  cmake -S . -B "$tree" -DTARVIK_BUILD_TESTS=ON "$@"
  cmake --build "$tree" -j "$jobs"
  ctest --test-dir "$tree" --output-on-failure -j "$jobs"
}

run build/release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=address,undefined
