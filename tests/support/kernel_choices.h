// The instruction sets and strategies that the tests run each kernel
// through, and their names in test names, traces and benchmark labels.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kernels/isa/instruction_set.h"
#include "kernels/similarity.h"

namespace tarvik::testing {

// The built instruction sets, best first (scalar last): for tests that
// show every one, each skipped by name where this CPU cannot run it.
std::vector<const kernels::isa_descriptor *> built_isas();

// Those this machine can run, best first (scalar always).
std::vector<const kernels::isa_descriptor *> supported_isas();
std::string isa_label(const kernels::isa_descriptor *which);

// Copies of the supported instruction sets, priced so that the dense
// strategy always counts by column sums.
std::vector<kernels::isa_descriptor> priced_for_column_sums();
// And priced so that it always counts by row pairs, whatever the machine.
std::vector<kernels::isa_descriptor> priced_for_row_pairs();

// Every strategy a caller of the similarity may ask for.
inline constexpr kernels::strategy all_strategies[] = {
    kernels::strategy::automatic, kernels::strategy::dense, kernels::strategy::sparse};

constexpr const char *strategy_label(kernels::strategy s) noexcept {
  switch (s) {
    case kernels::strategy::dense: return "dense";
    case kernels::strategy::sparse: return "sparse";
    case kernels::strategy::automatic: return "automatic";
    case kernels::strategy::none: break;
  }
  return "none";
}

}  // namespace tarvik::testing

namespace tarvik::kernels {
// Test names and failure messages show an instruction set by its name.
inline void PrintTo(const isa_descriptor *isa, std::ostream *os) { *os << isa->name; }
}  // namespace tarvik::kernels
