#!/usr/bin/env bash
# Compares two builds of the benchmarks on a shared machine: runs the rows
# that FILTER selects on each binary in turn, ROUNDS times (default 6), on
# one pinned CPU (TARVIK_BENCH_CPU, default the last this process may use),
# and prints per binary and row the least time and the x_copy of every run.
# Alternating keeps a change in the machine's speed from favouring either.
#   scripts/bench_compare.sh '^similarity/half_dense_2000/avx2/' OLD/tarvik_bench NEW/tarvik_bench
set -euo pipefail
filter=${1:?usage: scripts/bench_compare.sh FILTER OLD_BENCH NEW_BENCH [ROUNDS]}
old=${2:?old benchmark binary}
new=${3:?new benchmark binary}
rounds=${4:-6}
cpu=${TARVIK_BENCH_CPU:-}
if [ -z "$cpu" ]; then
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null || true)
  cpu=${allowed##*[,-]}
fi
for ((round = 0; round < rounds; ++round)); do
  for bench in "$old" "$new"; do
    taskset -c "$cpu" "$bench" --benchmark_counters_tabular=true --benchmark_filter="$filter" 2>/dev/null |
      awk -v b="$bench" '/manual_time/ { print b, $1, $2, $9 }'
  done
done | awk '
  { key = $1 " " $2; if (!(key in least) || $3 < least[key]) least[key] = $3; runs[key] = runs[key] " " $4 }
  END { for (key in least) printf "%s: least %s ms; x_copy%s\n", key, least[key], runs[key] }' | sort
