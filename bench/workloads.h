// The graphs the benchmarks run on, as 0/1 adjacency matrices, and the timing
// helper that reports every kernel as a multiple of one copy of its matrix.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Runs `kernel` on a fresh copy of the input at every iteration. The copy is
// timed too and is the floor (read and write every double once); the kernel
// alone is the benchmark's time, and "x_floor" the ratio of the two.
template <class Kernel>
void time_in_place(benchmark::State &state, const std::vector<double> &input,
                   std::vector<double> &work, Kernel &&kernel) {
  using clock = std::chrono::steady_clock;
  work.resize(input.size());
  double floor_seconds = 0;
  double kernel_seconds = 0;
  for (auto _ : state) {
    const auto start = clock::now();
    std::memcpy(work.data(), input.data(), input.size() * sizeof(double));
    benchmark::ClobberMemory();
    const auto copied = clock::now();
    kernel(work.data());
    benchmark::ClobberMemory();
    const auto done = clock::now();
    const double copy = std::chrono::duration<double>(copied - start).count();
    const double run = std::chrono::duration<double>(done - copied).count();
    floor_seconds += copy;
    kernel_seconds += run;
    state.SetIterationTime(run);
  }
  state.counters["x_floor"] = kernel_seconds / floor_seconds;
  state.counters["floor_ms"] =
      benchmark::Counter(1e3 * floor_seconds, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * input.size() *
                                                    sizeof(double)));
}

}  // namespace tarvik::bench
