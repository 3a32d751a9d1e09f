// The dense strategy: shared counts of every pair by AND and population
// count of bit rows, one tile of row pairs at a time, each tile's values
// written to its place and its mirror.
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
void write_dense(double *m, const neighbour_sets &sets, const simd_ops &ops,
                 dense_workspace &work, bool stream) noexcept;

// Estimated time of write_dense, storing its tiles included, in nanoseconds.
double dense_cost_ns(std::size_t n, const cost_model &costs) noexcept;

}  // namespace tarvik::kernels
