// The oracle of the tests: each kernel written out literally, step by step,
// with nothing clever in it.
#pragma once

#include <cstdint>

namespace tarvik::testing {

// The similarity transform, its neighbour sets built as linked lists with the
// library's own list operations and compared with its n_common.
void reference_similarity(double *m, std::int32_t n);

// The scalings as their literal passes: position q outer, run p inner.
void reference_scale_positions(double *m, const double *v, std::int32_t n);
void reference_scale_both_sides(double *m, const double *v, std::int32_t n);

}  // namespace tarvik::testing
