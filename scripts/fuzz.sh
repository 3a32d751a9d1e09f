#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build/fuzz and runs each named target
# (default: both) for the given number of seconds (default 120) from its
# committed corpus:
#   kernels_fuzz  the core's kernels and lists (tests/fuzz/corpus)
#   graph_fuzz    the graph library (tests/fuzz/graph_corpus)
# New inputs go to build/fuzz/corpus and build/fuzz/graph_corpus; a failing
# input is saved as build/fuzz/crash-*.
#   scripts/fuzz.sh 3600                     each target an hour
#   scripts/fuzz.sh 600 graph_fuzz -jobs=4   one target; further arguments
#                                            go to libFuzzer
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
targets=()
while [ $# -gt 0 ] && [[ $1 != -* ]]; do
  case $1 in
    kernels_fuzz | graph_fuzz) targets+=("$1") ;;
    *) echo "unknown fuzz target: $1 (kernels_fuzz, graph_fuzz)" >&2; exit 2 ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(kernels_fuzz graph_fuzz)
jobs=$(nproc 2>/dev/null || echo 2)

# Comparison tracing is left out: the inputs are values, not magic numbers,
# and tracing the kernels' inner comparisons costs most of the time.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_EXAMPLES=OFF -DTARVIK_INSTALL=OFF \
  -DTARVIK_BUILD_FUZZERS=ON -DTARVIK_SANITIZE=address,undefined,fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fno-sanitize-coverage=trace-cmp
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

for target in "${targets[@]}"; do
  case $target in
    kernels_fuzz) corpus=corpus ;;
    graph_fuzz) corpus=graph_corpus ;;
  esac
  mkdir -p "build/fuzz/$corpus"
  echo "== $target for $seconds s"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/ "$@" \
      "build/fuzz/$corpus" "tests/fuzz/$corpus"
done
