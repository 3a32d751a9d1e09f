// Each instruction set with each strategy forced on a graph between sparse
// and dense (mean degree 200 of 2,000, so a tenth of the pairs are edges),
// to check the cost constants: automatic should be the faster of the two.
// (The headline workloads run on every instruction set in
// similarity_bench.cpp.)
#include "registry.h"
#include "similarity_rows.h"
#include "support/kernel_choices.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

const workload &random_2000_d200() { return random_graph(2000, 200); }

}  // namespace

void register_strategy_benchmarks() {
  for (const auto *isa : testing::supported_isas()) {
    for (const auto how : testing::all_strategies) {
      add(std::string("similarity/random_2000_d200/") + isa->name + "_" + testing::strategy_label(how),
          similarity, random_2000_d200, isa, how);
    }
  }
}

}  // namespace tarvik::bench
