// The instruction sets and strategies that the tests run each kernel
// through, and their names in test names, traces and benchmark labels.
#pragma once

#include <string>
#include <vector>

#include "kernels/isa/ops.h"
#include "kernels/similarity.h"

namespace tarvik::testing {

// The instruction sets this machine can run (scalar always), for
// parameterised tests.
std::vector<kernels::isa> supported_isas();
std::string isa_label(kernels::isa which);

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
