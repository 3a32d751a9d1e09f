// Shared-neighbour similarity of a square matrix, in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/plan.h"
#include "isa/instruction_set.h"

namespace tarvik::kernels {

enum class strategy { none, automatic, dense, sparse };

// Whether a whole matrix of order n is written with streaming stores, past
// the caches.
bool streams_whole_matrix(std::size_t n) noexcept;

// The library's entry: the best instruction set, the strategy chosen by cost.
void shared_neighbour_similarity(double *m, std::int32_t n) noexcept;

// What one call did, and the planner's choice with the prices by which it
// chose.
struct similarity_path {
  strategy ran = strategy::none;
  plan::choice choice;
  // Dense: whether the counts came from column sums (they do where the
  // choice prices them below row pairs, unless their scratch is refused).
  bool by_columns = false;
  // Sparse: how many runs were finished whole, and how many through their
  // touched entries.
  std::size_t whole_runs = 0;
  std::size_t touched_runs = 0;
};

// The same with a given instruction set (which must be supported) and a
// given or automatic strategy. Returns the strategy that ran, or none when
// the call returned with the matrix untouched (n <= 0, or no memory); with
// `path`, also what it did.
strategy shared_neighbour_similarity(double *m, std::int32_t n, const isa_descriptor &isa,
                                     strategy requested, similarity_path *path = nullptr) noexcept;

}  // namespace tarvik::kernels
