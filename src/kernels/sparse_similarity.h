// The sparse strategy: the shared counts of run p are accumulated from the
// reverse sets of p's neighbours, so only pairs that share a neighbour cost
// anything; every other entry is +0.0 and the run is written in one stream.
#pragma once

#include "isa/ops.h"
#include "neighbour_sets.h"
#include "scratch.h"

namespace tarvik::kernels {

struct sparse_workspace {
  scratch<std::int32_t> counts;   // n, zero between runs
  scratch<std::int32_t> touched;  // n: vertices with a nonzero count
  scratch<std::int32_t> shared;   // n: their counts, packed
  scratch<std::int32_t> degree;   // n: their degrees, packed
  scratch<double> values;         // n: their similarities, packed
  scratch<double> run;            // n, zero between runs
  bool allocate(std::size_t n) noexcept;
};

// Overwrites the whole matrix with the similarities of `sets`; `reverse`
// is its transpose. With `stream`, runs bypass the caches on the way out.
void write_sparse(double *m, const bit_rows &sets, const reverse_sets &reverse,
                  const simd_ops &ops, sparse_workspace &work, bool stream) noexcept;

// Estimated time of write_sparse, in nanoseconds, from the in-degrees.
double sparse_cost_ns(const bit_rows &sets, const std::int32_t *in_degree,
                      const simd_ops &ops) noexcept;

// A lower bound of sparse_cost_ns that needs only the out-degrees.
double sparse_cost_floor_ns(const bit_rows &sets) noexcept;

}  // namespace tarvik::kernels
