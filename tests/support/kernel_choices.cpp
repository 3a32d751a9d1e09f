/*
 * Builds the lists of instruction sets that tests iterate over. supported_isas filters built_isas
 * by what the CPU can run, and the two priced lists copy its descriptors and change their column
 * costs. The unpriced lists hold pointers to the descriptors themselves, in the order
 * kernels::all_isas yields them.
 */
#include "kernel_choices.h"

#include <limits>

#include "kernels/dispatch.h"

namespace tarvik::testing {

std::vector<const kernels::isa_descriptor *> built_isas() {
  std::vector<const kernels::isa_descriptor *> all;
  for (const kernels::isa_descriptor &which : kernels::all_isas()) all.push_back(&which);
  return all;
}

std::vector<const kernels::isa_descriptor *> supported_isas() {
  std::vector<const kernels::isa_descriptor *> all;
  for (const kernels::isa_descriptor *which : built_isas()) {
    if (kernels::supported(*which)) all.push_back(which);
  }
  return all;
}

std::vector<kernels::isa_descriptor> priced_for_column_sums() {
  std::vector<kernels::isa_descriptor> priced;
  for (const kernels::isa_descriptor *which : supported_isas()) {
    priced.push_back(*which);
    // Only the copy just pushed is repriced, so the descriptor it came from keeps its costs.
    priced.back().costs.column_row_ns = 0;
    priced.back().costs.column_pass_ns = 0;
  }
  return priced;
}

std::vector<kernels::isa_descriptor> priced_for_row_pairs() {
  std::vector<kernels::isa_descriptor> priced;
  for (const kernels::isa_descriptor *which : supported_isas()) {
    priced.push_back(*which);
    priced.back().costs.column_row_ns = std::numeric_limits<double>::infinity();
    priced.back().costs.column_pass_ns = std::numeric_limits<double>::infinity();
  }
  return priced;
}

std::string isa_label(const kernels::isa_descriptor *which) { return which->name; }

}  // namespace tarvik::testing
