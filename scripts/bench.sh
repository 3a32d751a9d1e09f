#!/usr/bin/env bash
# Builds the benchmarks (Google Benchmark, Debian's libbenchmark-dev, which
# scripts/require.sh installs as root or names; with igraph's similarity for
# comparison when libigraph-dev is installed) and runs them on one core. Every
# headline row runs through the exported function (the best instruction set
# here) and on each instruction set this machine supports; every row reports
# x_copy and x_floor: its time as a multiple of one copy of the same matrix
# and of the in-place floor (read and compare every entry, then stream every
# entry out), both measured in the same iterations. Extra arguments go to
# Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_filter='similarity|floor|copy' --benchmark_repetitions=3
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh
require "${bench_packages[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
(( jobs > 4 )) && jobs=4
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF \
  -DTARVIK_BUILD_BENCHMARKS=ON
cmake --build build/bench -j "$jobs"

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
