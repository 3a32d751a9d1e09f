// The oracle of the tests: each kernel written out literally, step by step,
// with nothing clever in it.
#pragma once

#include <cstdint>

#include "tarvik.h"

namespace tarvik::testing {

// The score of a pair sharing k neighbours, from their degrees (each
// counting the vertex itself): 2k/(2k + |N(p)\N(q)| + 1) times the same for q.
double score(std::int32_t k, std::int32_t degree_p, std::int32_t degree_q);

// The similarity transform, its neighbour sets built as linked lists with the
// library's own list operations and compared with `count` (the library's
// n_common unless another counting walk is given).
using common_count = std::int32_t (*)(const list_node *, const list_node *);
void reference_similarity(double *m, std::int32_t n, common_count count = nullptr);

// The same transform from a plain table of neighbours and a triple loop,
// without lists: n^3 steps, but no allocation through the library and no
// dependence on its list operations.
void plain_similarity(double *m, std::int32_t n);

// The counting rule as a plain nested walk, for any key order.
std::int32_t nested_common(const list_node *a, const list_node *b);

// The scalings as their literal passes: position q outer, run p inner.
void reference_scale_positions(double *m, const double *v, std::int32_t n);
void reference_scale_both_sides(double *m, const double *v, std::int32_t n);

}  // namespace tarvik::testing
