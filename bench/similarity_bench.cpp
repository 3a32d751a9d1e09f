// chua_like_norm on the benchmark graphs, as a multiple of one copy of the
// matrix, with the instruction set and strategy that ran in each label.
#include <benchmark/benchmark.h>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/kernel_choices.h"
#include "support/reference.h"
#include "tarvik.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

using kernels::strategy;

// The exported entry, and (for the comparison of strategies and instruction
// sets) the internal one with both forced.
// `which` names an instruction set; null takes the best one this machine has.
void similarity(benchmark::State &state, workload_fn get, const char *which, strategy how) {
  const workload &w = get();
  const kernels::isa_descriptor *isa = which == nullptr ? &kernels::best_isa() : kernels::find_isa(which);
  if (isa == nullptr || !kernels::supported(*isa)) {
    state.SkipWithError("instruction set not supported here");
    return;
  }
  const auto n = static_cast<std::int32_t>(w.n);
  std::vector<double> work = w.matrix;
  const strategy ran = kernels::shared_neighbour_similarity(work.data(), n, *isa, how);
  state.SetLabel(w.name + " " + isa->name + "/" + testing::strategy_label(ran));
  const bool exported = how == strategy::automatic && isa == &kernels::best_isa();
  time_in_place(state, w.matrix, work, [&](double *m) {
    if (exported) {
      ::chua_like_norm(m, &n);
    } else {
      kernels::shared_neighbour_similarity(m, n, *isa, how);
    }
  });
}

// The tests' literal reference: linked lists counted with the library's
// n_common (a merge walk on these sorted lists), or with the nested walk
// that the counting rule describes.
void literal_reference(benchmark::State &state, workload_fn get, bool nested) {
  const workload &w = get();
  std::vector<double> work;
  state.SetLabel(w.name + (nested ? " literal lists, nested walk" : " literal lists"));
  time_in_place(state, w.matrix, work, [&](double *m) {
    testing::reference_similarity(m, static_cast<std::int32_t>(w.n),
                                  nested ? testing::nested_common : nullptr);
  });
}

void floor_copy(benchmark::State &state, workload_fn get) {
  const workload &w = get();
  std::vector<double> work;
  state.SetLabel(w.name + " copy");
  time_in_place(state, w.matrix, work, [&](double *m) {
    std::memcpy(m, w.matrix.data(), w.matrix.size() * sizeof(double));
  });
}


constexpr const char *best = nullptr;
constexpr const char *avx2 = "avx2";
constexpr const char *scalar = "scalar";
constexpr auto automatic = strategy::automatic;

#define SIMILARITY(name, get, which, how) \
  BENCHMARK_CAPTURE(similarity, name, get, which, how)->UseManualTime()->Unit(benchmark::kMillisecond)

// The exported function on each workload: the floor, then the kernel.
BENCHMARK_CAPTURE(floor_copy, random_2000, random_2000)->UseManualTime()->Unit(benchmark::kMillisecond);
SIMILARITY(random_2000, random_2000, best, automatic);
BENCHMARK_CAPTURE(floor_copy, random_8000, random_8000)->UseManualTime()->Unit(benchmark::kMillisecond);
SIMILARITY(random_8000, random_8000, best, automatic);
SIMILARITY(power_law_8000, power_law_8000, best, automatic);
SIMILARITY(directed_4000, directed_4000, best, automatic);
BENCHMARK_CAPTURE(floor_copy, half_dense_2000, half_dense_2000)->UseManualTime()->Unit(benchmark::kMillisecond);
SIMILARITY(half_dense_2000, half_dense_2000, best, automatic);
BENCHMARK_CAPTURE(floor_copy, half_dense_4000, half_dense_4000)->UseManualTime()->Unit(benchmark::kMillisecond);
SIMILARITY(half_dense_4000, half_dense_4000, best, automatic);

// Each strategy and instruction set forced, where it finishes in reasonable time.
SIMILARITY(random_2000_dense, random_2000, best, strategy::dense);
SIMILARITY(random_2000_sparse, random_2000, best, strategy::sparse);
SIMILARITY(power_law_8000_dense, power_law_8000, best, strategy::dense);
SIMILARITY(half_dense_2000_avx2, half_dense_2000, avx2, automatic);
SIMILARITY(half_dense_2000_scalar, half_dense_2000, scalar, automatic);
SIMILARITY(random_8000_scalar, random_8000, scalar, automatic);

// The literal algorithm, for the speed-up.
BENCHMARK_CAPTURE(literal_reference, random_1000, random_1000, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(literal_reference, random_1000_nested, random_1000, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
SIMILARITY(random_1000, random_1000, best, automatic);
SIMILARITY(random_1000_dense, random_1000, best, strategy::dense);
SIMILARITY(random_1000_sparse, random_1000, best, strategy::sparse);
BENCHMARK_CAPTURE(literal_reference, random_2000, random_2000, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(literal_reference, random_2000_nested, random_2000, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarvik::bench
