// The diagonal scalings at order 4,000 as a multiple of one copy.
#include <benchmark/benchmark.h>

#include <random>

#include "tarvik.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

using scaling = void (*)(double *, const double *, const std::int32_t *);

void scale(benchmark::State &state, scaling kernel, const char *name) {
  constexpr std::int32_t n = 4000;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.5, 2.0);
  std::vector<double> input(std::size_t{n} * n);
  std::vector<double> v(n);
  for (auto &x : input) x = unit(rng);
  for (auto &x : v) x = unit(rng);
  std::vector<double> work;
  state.SetLabel(std::string(name) + " n=4000");
  time_in_place(state, input, work, [&](double *m) { kernel(m, v.data(), &n); });
}

BENCHMARK_CAPTURE(scale, norm_2, ::norm_2, "norm_2")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scale, norm_lapl_graph, ::norm_lapl_graph, "norm_lapl_graph")
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik::bench
