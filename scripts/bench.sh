#!/usr/bin/env bash
# Builds the benchmarks (with igraph's similarity for comparison when
# libigraph-dev is installed) and runs them on one core. Every row reports
# x_floor: its time as a multiple of one copy of the same matrix, measured in
# the same run. Extra arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_filter=similarity
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF \
  -DTARVIK_BUILD_BENCHMARKS=ON
cmake --build build/bench -j "$(nproc 2>/dev/null || echo 2)"
exec taskset -c "$(( $(nproc) - 1 ))" build/bench/bench/tarvik_bench --benchmark_counters_tabular=true "$@"
