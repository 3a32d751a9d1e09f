// Diagonal scaling of a square matrix, in place.
#pragma once

#include <cstdint>

#include "isa/instruction_set.h"

namespace tarvik::kernels {

// Every M[p, q] becomes M[p, q] * v[q]; with the best instruction set, or
// the given one (which must be supported).
void scale_positions(double *m, const double *v, std::int32_t n) noexcept;
void scale_positions(double *m, const double *v, std::int32_t n, const isa_descriptor &isa) noexcept;

// Every M[p, q] becomes (M[p, q] * v[q]) * v[p].
void scale_both_sides(double *m, const double *v, std::int32_t n) noexcept;
void scale_both_sides(double *m, const double *v, std::int32_t n, const isa_descriptor &isa) noexcept;

}  // namespace tarvik::kernels
