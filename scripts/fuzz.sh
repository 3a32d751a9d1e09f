#!/usr/bin/env bash
# Builds the libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build/fuzz and runs it for the given
# number of seconds (default 120) from the committed corpus. New inputs go
# to build/fuzz/corpus; a failing input is saved as build/fuzz/crash-*.
#   scripts/fuzz.sh 3600         an hour
#   scripts/fuzz.sh 600 -jobs=4  extra arguments go to libFuzzer
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)

# Comparison tracing is left out: the inputs are values, not magic numbers,
# and tracing the kernels' inner comparisons costs most of the time.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_EXAMPLES=OFF -DTARVIK_INSTALL=OFF \
  -DTARVIK_BUILD_FUZZERS=ON -DTARVIK_SANITIZE=address,undefined,fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fno-sanitize-coverage=trace-cmp
cmake --build build/fuzz -j "$jobs" --target kernels_fuzz

mkdir -p build/fuzz/corpus
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build/fuzz/tests/fuzz/kernels_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/ "$@" \
    build/fuzz/corpus tests/fuzz/corpus
