// The portable paths (scalar, and x86-64-v2 where built) with each strategy
// forced near where the two cost the same, to check their cost constants.
// (The headline workloads run on every instruction set, these included, in
// similarity_bench.cpp, beside the in-place floor.)
#include <benchmark/benchmark.h>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

using kernels::strategy;

void portable(benchmark::State &state, workload_fn get, const char *which, strategy how) {
  const workload &w = get();
  const kernels::isa_descriptor *isa = kernels::find_isa(which);
  if (isa == nullptr || !kernels::supported(*isa)) {
    state.SkipWithError("instruction set not supported here");
    return;
  }
  const auto n = static_cast<std::int32_t>(w.n);
  std::vector<double> work = w.matrix;
  const strategy ran = kernels::shared_neighbour_similarity(work.data(), n, *isa, how);
  state.SetLabel(w.name + " " + isa->name + (ran == strategy::dense ? "/dense" : "/sparse"));
  time_in_place(state, w.matrix, w.n, work, [&](double *m) {
    kernels::shared_neighbour_similarity(m, n, *isa, how);
  });
}

// Each strategy forced, to check the cost constants: automatic should be
// the faster of the two.
#define FORCED(name, which, how) \
  BENCHMARK_CAPTURE(portable, name##_##which##_##how, name, #which, strategy::how) \
      ->UseManualTime()->Unit(benchmark::kMillisecond)

// Near where the two strategies cost the same on these paths.
const workload &random_2000_d200() { return random_graph(2000, 200); }
FORCED(random_2000_d200, scalar, automatic);
FORCED(random_2000_d200, scalar, dense);
FORCED(random_2000_d200, scalar, sparse);
FORCED(random_2000_d200, x86_64_v2, automatic);
FORCED(random_2000_d200, x86_64_v2, dense);
FORCED(random_2000_d200, x86_64_v2, sparse);

}  // namespace
}  // namespace tarvik::bench
