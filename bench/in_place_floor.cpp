/*
 * Both passes go row by row through the best instruction set's kernels, sharing one row of scratch
 * bits and one row of zeros.
 */
#include "in_place_floor.h"

#include "kernels/dispatch.h"

namespace tarvik::bench {

// For n = 100 this makes 3 words of bits, one past the 2 a row fills, and 108 zeros.
in_place_floor::in_place_floor(std::size_t n) : n_(n), bits_((n + 63) / 64 + 1), zeros_(n + 8) {}

std::size_t in_place_floor::run(double *m) {
  const auto &ops = kernels::best_isa().kernels;
  std::size_t positive = 0;
  for (std::size_t p = 0; p < n_; ++p) positive += ops.positive_bits(m + p * n_, n_, bits_.data(), nullptr);
  for (std::size_t p = 0; p < n_; ++p) ops.store_run(m + p * n_, zeros_.data(), n_, true);
  ops.finish_stores();
  return positive;
}

}  // namespace tarvik::bench
