// Each scaling kernel three ways: the exported function, the library's
// kernel with an explicit instruction set, and its literal pass, for tests
// that run every kernel on every path.
#pragma once

#include <cstdint>

#include "kernels/dispatch.h"
#include "kernels/scaling.h"
#include "support/reference.h"
#include "tarvik.h"

namespace tarvik::testing {

struct scaling_kernel {
  const char *name;
  void (*exported)(double *, const double *, const std::int32_t *);
  void (*library)(double *, const double *, std::int32_t, const kernels::isa_descriptor &) noexcept;
  void (*literal)(double *, const double *, std::int32_t);
};

inline constexpr scaling_kernel scaling_kernels[] = {
    {"norm_2", ::norm_2, kernels::scale_positions, reference_scale_positions},
    {"norm_lapl_graph", ::norm_lapl_graph, kernels::scale_both_sides, reference_scale_both_sides}};

}  // namespace tarvik::testing
