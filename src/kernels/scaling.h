// Diagonal scaling of a square matrix, in place.
#pragma once

#include <cstdint>

namespace tarvik::kernels {

// Every M[p, q] becomes M[p, q] * v[q].
void scale_positions(double *m, const double *v, std::int32_t n) noexcept;

// Every M[p, q] becomes (M[p, q] * v[q]) * v[p].
void scale_both_sides(double *m, const double *v, std::int32_t n) noexcept;

}  // namespace tarvik::kernels
