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

# Pin to the last CPU this process may run on (under taskset or in a
# container that need not be CPU nproc - 1), or to TARVIK_BENCH_CPU.
cpu=${TARVIK_BENCH_CPU:-}
if [ -z "$cpu" ]; then
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null || true)
  cpu=${allowed##*[,-]}
fi
bench=(build/bench/bench/tarvik_bench --benchmark_counters_tabular=true "$@")
if [[ "$cpu" =~ ^[0-9]+$ ]] && command -v taskset >/dev/null; then
  echo "pinned to CPU $cpu" >&2
  exec taskset -c "$cpu" "${bench[@]}"
fi
echo "not pinned: no allowed CPU list found" >&2
exec "${bench[@]}"
