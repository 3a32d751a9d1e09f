// The portable paths (scalar, and x86-64-v2 where built) with each strategy
// forced near where the two cost the same, to check their cost constants:
// automatic should be the faster of the two. (The headline workloads run on
// every instruction set, these included, in similarity_bench.cpp.)
#include "kernels/dispatch.h"
#include "registry.h"
#include "similarity_rows.h"
#include "support/kernel_choices.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

const workload &random_2000_d200() { return random_graph(2000, 200); }

}  // namespace

void register_portable_benchmarks() {
  for (const char *which : {"scalar", "x86_64_v2"}) {
    const kernels::isa_descriptor *isa = kernels::find_isa(which);
    if (isa == nullptr || !kernels::supported(*isa)) continue;
    for (const auto how : testing::all_strategies) {
      add(std::string("similarity/random_2000_d200/") + which + "_" + testing::strategy_label(how),
          similarity, random_2000_d200, isa, how);
    }
  }
}

}  // namespace tarvik::bench
