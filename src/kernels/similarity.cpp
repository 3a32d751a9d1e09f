// The way of one call:
//   1. n <= 0: return, touching nothing;
//   2. make sure the list sentinel exists (shared with the list operations);
//   3. take all scratch that the dense strategy needs, then read every run
//      into bit rows: nothing is written to the matrix before this succeeds;
//   4. choose dense or sparse from a cost estimate (sparse needs more
//      scratch: if that is refused, dense runs instead);
//   5. overwrite every entry; the scratch goes when the call returns.
#include "similarity.h"

#include "dense_similarity.h"
#include "dispatch.h"
#include "lists/lists.h"
#include "neighbour_sets.h"
#include "sparse_similarity.h"

namespace tarvik::kernels {
namespace {

// Above this many bytes the output cannot stay in cache anyway, so runs are
// written with streaming stores.
constexpr std::size_t streaming_bytes = std::size_t{16} << 20;

// Runs the sparse strategy if it is forced, or cheaper by the estimate from
// the exact in-degrees, and its scratch can be had; false leaves the matrix
// untouched.
bool run_sparse(double *m, const bit_rows &sets, const simd_ops &ops, bool forced) noexcept {
  const std::size_t n = sets.n;
  scratch<std::int32_t> in_degree(n);
  if (!in_degree.ok()) return false;
  count_in_degrees(sets, in_degree.data());
  if (!forced && sparse_cost_ns(sets, in_degree.data(), ops) >= dense_cost_ns(sets, ops)) {
    return false;
  }
  reverse_sets reverse;
  sparse_workspace work;
  if (!build_reverse_sets(sets, in_degree.data(), reverse) || !work.allocate(n)) return false;
  in_degree.clear();
  write_sparse(m, sets, reverse, ops, work, n * n * sizeof(double) >= streaming_bytes);
  return true;
}

}  // namespace

strategy shared_neighbour_similarity(double *m, std::int32_t order, const simd_ops &ops,
                                     strategy requested) noexcept {
  if (order <= 0) return strategy::none;
  if (lists::sentinel() == nullptr) return strategy::none;
  const auto n = static_cast<std::size_t>(order);

  bit_rows sets;
  dense_workspace dense;
  if (!allocate_bit_rows(n, sets) || !dense.allocate()) return strategy::none;
  read_bit_rows(m, ops, sets);

  const bool try_sparse =
      requested == strategy::sparse ||
      (requested == strategy::automatic && sparse_cost_floor_ns(sets) < dense_cost_ns(sets, ops));
  if (try_sparse && run_sparse(m, sets, ops, requested == strategy::sparse)) {
    return strategy::sparse;
  }
  write_dense(m, sets, ops, dense);
  return strategy::dense;
}

void shared_neighbour_similarity(double *m, std::int32_t n) noexcept {
  shared_neighbour_similarity(m, n, best_ops(), strategy::automatic);
}

}  // namespace tarvik::kernels
