// Shared-neighbour similarity of a square matrix, in place.
#pragma once

#include <cstdint>

#include "isa/instruction_set.h"

namespace tarvik::kernels {

enum class strategy { none, automatic, dense, sparse };

// The library's entry: the best instruction set, the strategy chosen by cost.
void shared_neighbour_similarity(double *m, std::int32_t n) noexcept;

// The same with a given instruction set (which must be supported) and a
// given or automatic strategy. Returns the strategy that ran, or none when
// the call returned with the matrix untouched (n <= 0, or no memory).
strategy shared_neighbour_similarity(double *m, std::int32_t n, const isa_descriptor &isa,
                                     strategy requested) noexcept;

}  // namespace tarvik::kernels
