// chua_like_norm on the benchmark graphs, as a multiple of one copy of the
// matrix and of the in-place floor, with the instruction set and strategy
// that ran in each label. Every headline workload runs through the exported
// function (the best instruction set here) and then on each instruction set
// this machine supports.
#include <benchmark/benchmark.h>

#include <string>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "registry.h"
#include "similarity_rows.h"
#include "support/kernel_choices.h"
#include "support/reference.h"
#include "tarvik.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

using kernels::strategy;

// The tests' literal reference: linked lists counted with the library's
// n_common (a merge walk on these sorted lists), or with the nested walk
// that the counting rule describes.
void literal_reference(benchmark::State &state, workload_fn get, bool nested) {
  const workload &w = get();
  std::vector<double> work;
  state.SetLabel(w.name + (nested ? " literal lists, nested walk" : " literal lists"));
  time_in_place(state, w.matrix, w.n, work, [&](double *m) {
    testing::reference_similarity(m, static_cast<std::int32_t>(w.n),
                                  nested ? testing::nested_common : nullptr);
  });
}

// The two yardsticks as rows of their own.
void copy(benchmark::State &state, workload_fn get) {
  const workload &w = get();
  std::vector<double> work;
  state.SetLabel(w.name + " copy");
  time_in_place(state, w.matrix, w.n, work, [&](double *m) {
    std::memcpy(m, w.matrix.data(), w.matrix.size() * sizeof(double));
  });
}

void floor(benchmark::State &state, workload_fn get) {
  const workload &w = get();
  std::vector<double> work;
  in_place_floor pass(w.n);
  state.SetLabel(w.name + " in-place floor");
  time_in_place(state, w.matrix, w.n, work, [&](double *m) { benchmark::DoNotOptimize(pass.run(m)); });
}

struct headline {
  const char *name;
  workload_fn get;
};

const headline headlines[] = {
    {"random_2000", random_2000},         {"random_8000", random_8000},
    {"power_law_8000", power_law_8000},   {"directed_4000", directed_4000},
    {"half_dense_2000", half_dense_2000}, {"half_dense_4000", half_dense_4000},
};

}  // namespace

void similarity(benchmark::State &state, workload_fn get, const kernels::isa_descriptor *isa,
                strategy how) {
  const workload &w = get();
  const auto n = static_cast<std::int32_t>(w.n);
  const auto &chosen = isa != nullptr ? *isa : kernels::best_isa();
  std::vector<double> work = w.matrix;
  const strategy ran = kernels::shared_neighbour_similarity(work.data(), n, chosen, how);
  state.SetLabel(w.name + " " + chosen.name + "/" + testing::strategy_label(ran));
  time_in_place(state, w.matrix, w.n, work, [&](double *m) {
    if (isa == nullptr) {
      ::chua_like_norm(m, &n);
    } else {
      kernels::shared_neighbour_similarity(m, n, *isa, how);
    }
  });
}

void register_similarity_benchmarks() {
  const auto automatic = strategy::automatic;
  for (const auto &h : headlines) {
    const std::string name = h.name;
    add("copy/" + name, copy, h.get);
    add("floor/" + name, floor, h.get);
    add("similarity/" + name, similarity, h.get, nullptr, automatic);
    for (const auto *isa : testing::supported_isas()) {
      add("similarity/" + name + "/" + isa->name, similarity, h.get, isa, automatic);
    }
  }

  // Each strategy forced on the best instruction set, where it finishes in
  // reasonable time.
  const auto *best = &kernels::best_isa();
  add("similarity/random_2000_dense", similarity, random_2000, best, strategy::dense);
  add("similarity/random_2000_sparse", similarity, random_2000, best, strategy::sparse);
  add("similarity/power_law_8000_dense", similarity, power_law_8000, best, strategy::dense);

  // The literal algorithm, for the speed-up.
  add("literal_reference/random_1000", literal_reference, random_1000, false)->Iterations(2);
  add("literal_reference/random_1000_nested", literal_reference, random_1000, true)->Iterations(1);
  add("similarity/random_1000", similarity, random_1000, nullptr, automatic);
  add("similarity/random_1000_dense", similarity, random_1000, best, strategy::dense);
  add("similarity/random_1000_sparse", similarity, random_1000, best, strategy::sparse);
  add("literal_reference/random_2000", literal_reference, random_2000, false)->Iterations(1);
  add("literal_reference/random_2000_nested", literal_reference, random_2000, true)->Iterations(1);
}

}  // namespace tarvik::bench
