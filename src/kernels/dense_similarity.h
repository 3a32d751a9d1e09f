// The dense strategy: shared counts of every pair, one tile of row pairs at
// a time, each tile's values written to its place and its mirror. The
// counts come from AND and population count of bit rows, or, where the
// instruction set has them and they are cheaper, from column sums: for
// row i, the sum over its neighbours r (or over its non-neighbours, taken
// from the degrees) of the transposed bit rows of r.
#pragma once

#include "isa/instruction_set.h"
#include "neighbour_sets.h"
#include "scratch.h"

namespace tarvik::kernels {

struct dense_workspace {
  scratch<std::int32_t> counts;  // tile_rows * tile_rows
  scratch<double> values;        // tile_rows * tile_rows
  scratch<double> mirror;        // tile_rows * tile_rows: values transposed
  bool allocate() noexcept;
};

// Overwrites the whole matrix with the similarities of `sets` (bits form).
// With `stream`, the output bypasses the caches.
// The column sums take scratch of their own, as large as the bit rows;
// without it the row pairs are counted.
void write_dense(double *m, const neighbour_sets &sets, const isa_descriptor &isa,
                 dense_workspace &work, bool stream) noexcept;

// Estimated time of write_dense, storing its tiles included, in nanoseconds,
// from the degrees (rows entries), or before they are known (null) for the
// dearest degrees.
double dense_cost_ns(std::size_t n, const std::int32_t *degree, const simd_ops &ops,
                     const cost_model &costs) noexcept;

}  // namespace tarvik::kernels
