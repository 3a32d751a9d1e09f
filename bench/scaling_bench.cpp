// The diagonal scalings at order 4,000 as a multiple of one copy and of the
// in-place floor: through the exported functions, then on each instruction
// set this machine supports.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kernels/dispatch.h"
#include "kernels/scaling.h"
#include "registry.h"
#include "support/kernel_choices.h"
#include "tarvik.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

constexpr std::int32_t order = 4000;

using exported = void (*)(double *, const double *, const std::int32_t *);
using internal = void (*)(double *, const double *, std::int32_t, const kernels::isa_descriptor &) noexcept;

struct scaling_input {
  std::vector<double> matrix;
  std::vector<double> v;
};

const scaling_input &input() {
  static const scaling_input made = [] {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.5, 2.0);
    scaling_input in{std::vector<double>(std::size_t{order} * order), std::vector<double>(order)};
    for (auto &x : in.matrix) x = unit(rng);
    for (auto &x : in.v) x = unit(rng);
    return in;
  }();
  return made;
}

// The exported function (isa null), or the internal one on the given table.
void scale(benchmark::State &state, exported entry, internal kernel, const char *name,
           const kernels::isa_descriptor *isa) {
  const auto &in = input();
  std::vector<double> work;
  const auto &chosen = isa != nullptr ? *isa : kernels::best_isa();
  state.SetLabel(std::string(name) + " n=4000 " + chosen.name);
  time_in_place(state, in.matrix, order, work, [&](double *m) {
    if (isa == nullptr) {
      entry(m, in.v.data(), &order);
    } else {
      kernel(m, in.v.data(), order, *isa);
    }
  });
}

}  // namespace

void register_scaling_benchmarks() {
  struct kernel {
    const char *name;
    exported entry;
    internal inner;
  };
  const kernel kernels_[] = {{"norm_2", ::norm_2, kernels::scale_positions},
                             {"norm_lapl_graph", ::norm_lapl_graph, kernels::scale_both_sides}};
  for (const auto &k : kernels_) {
    const std::string name = std::string("scale/") + k.name;
    add(name, scale, k.entry, k.inner, k.name, nullptr);
    for (const auto *isa : testing::supported_isas()) {
      add(name + "/" + isa->name, scale, k.entry, k.inner, k.name, isa);
    }
  }
}

}  // namespace tarvik::bench
