// The graphs the benchmarks run on, as 0/1 adjacency matrices, and the timing
// helper that reports every kernel as a multiple of one copy of its matrix
// and of the in-place floor.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "in_place_floor.h"

namespace tarvik::bench {

struct workload {
  std::string name;
  std::size_t n;
  std::vector<double> matrix;
};

// Built once per process and kept: generating the larger ones takes a while.
const workload &random_graph(std::size_t n, double mean_degree);       // symmetric
const workload &power_law_graph(std::size_t n, double mean_degree);    // symmetric, exponent 2.5
const workload &half_dense_graph(std::size_t n);                       // symmetric
const workload &directed_graph(std::size_t n, double mean_degree);     // asymmetric

// The workloads by name, for registering benchmarks on them.
using workload_fn = const workload &(*)();
inline const workload &random_1000() { return random_graph(1000, 16); }
inline const workload &random_2000() { return random_graph(2000, 16); }
inline const workload &random_8000() { return random_graph(8000, 16); }
inline const workload &power_law_8000() { return power_law_graph(8000, 16); }
inline const workload &half_dense_2000() { return half_dense_graph(2000); }
inline const workload &half_dense_4000() { return half_dense_graph(4000); }
inline const workload &directed_4000() { return directed_graph(4000, 16); }

// Runs `kernel` on a fresh copy of the input at every iteration, with both
// yardsticks measured in the same iteration just before it: one copy of the
// matrix (read and write every double once), and the in-place floor on that
// copy. The kernel alone is the benchmark's time; "x_copy" and "x_floor" are
// its ratios to the two, summed over the same iterations.
template <class Kernel>
void time_in_place(benchmark::State &state, const std::vector<double> &input, std::size_t n,
                   std::vector<double> &work, Kernel &&kernel) {
  using clock = std::chrono::steady_clock;
  const auto seconds = [](clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  const std::size_t bytes = input.size() * sizeof(double);
  work.resize(input.size());
  in_place_floor floor(n);
  double copy_seconds = 0;
  double floor_seconds = 0;
  double kernel_seconds = 0;
  for (auto _ : state) {
    const auto start = clock::now();
    std::memcpy(work.data(), input.data(), bytes);
    benchmark::ClobberMemory();
    const auto copied = clock::now();
    benchmark::DoNotOptimize(floor.run(work.data()));
    benchmark::ClobberMemory();
    const auto floored = clock::now();
    std::memcpy(work.data(), input.data(), bytes);
    benchmark::ClobberMemory();
    const auto ready = clock::now();
    kernel(work.data());
    benchmark::ClobberMemory();
    const auto done = clock::now();
    copy_seconds += seconds(start, copied);
    floor_seconds += seconds(copied, floored);
    const double run = seconds(ready, done);
    kernel_seconds += run;
    state.SetIterationTime(run);
  }
  state.counters["x_copy"] = kernel_seconds / copy_seconds;
  state.counters["x_floor"] = kernel_seconds / floor_seconds;
  state.counters["copy_ms"] = benchmark::Counter(1e3 * copy_seconds, benchmark::Counter::kAvgIterations);
  state.counters["floor_ms"] = benchmark::Counter(1e3 * floor_seconds, benchmark::Counter::kAvgIterations);
}

}  // namespace tarvik::bench
