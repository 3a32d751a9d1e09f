// Each scaling kernel with an explicit instruction set, paired with its
// literal pass, for tests that run every kernel on every path.
#pragma once

#include <cstdint>

#include "kernels/dispatch.h"
#include "kernels/scaling.h"
#include "support/reference.h"

namespace tarvik::testing {

struct scaling_pair {
  const char *name;
  void (*library)(double *, const double *, std::int32_t, const kernels::isa_descriptor &) noexcept;
  void (*literal)(double *, const double *, std::int32_t);
};

inline constexpr scaling_pair scaling_pairs[] = {
    {"norm_2", kernels::scale_positions, reference_scale_positions},
    {"norm_lapl_graph", kernels::scale_both_sides, reference_scale_both_sides}};

}  // namespace tarvik::testing
