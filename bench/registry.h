// Benchmarks registered at start-up, once the instruction sets this machine
// supports are known.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace tarvik::bench {

void register_similarity_benchmarks();
void register_scaling_benchmarks();
void register_strategy_benchmarks();
void register_calibration_benchmarks();

// Registers a row timed by hand (time_in_place), in milliseconds.
template <class... Args>
benchmark::internal::Benchmark *add(const std::string &name, Args... args) {
  return benchmark::RegisterBenchmark(name.c_str(), args...)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace tarvik::bench
