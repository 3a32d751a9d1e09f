// The way of one call:
//   1. n <= 0: return, touching nothing;
//   2. make sure the list sentinel exists (shared with the list operations);
//   3. read every run into neighbour sets: compact lists while the graph is
//      sparse enough for them to pay, bit rows otherwise (the planner's
//      limit). Nothing is written to the matrix until all scratch is in
//      hand;
//   4. the planner chooses between the lists (with their transpose) and
//      bit rows, by estimated cost; if one way's scratch is refused, the
//      other runs;
//   5. overwrite every entry; the scratch goes when the call returns.
#include "similarity.h"

#include "dense_similarity.h"
#include "dispatch.h"
#include "graph/plan.h"
#include "lists/lists.h"
#include "neighbour_sets.h"
#include "sparse_similarity.h"

namespace tarvik::kernels {
namespace {

// The lists' way, once chosen: false if its scratch is refused (the matrix
// is then untouched).
bool run_sparse(double *m, const neighbour_sets &sets, const std::int32_t *in_degree, const isa_descriptor &isa,
                similarity_path &path) noexcept {
  const std::size_t n = sets.n;
  reverse_sets reverse;
  if (!build_reverse_sets(sets, in_degree, reverse)) return false;
  sparse_workspace work;
  if (!work.allocate(sets, reverse, in_degree, isa)) return false;
  path.touched_runs = write_sparse(m, n, 0, n, sets, reverse, isa, work, streams_whole_matrix(n));
  path.whole_runs = n - path.touched_runs;
  return true;
}

}  // namespace

bool streams_whole_matrix(std::size_t n) noexcept {
  // Above 16 MiB the output cannot stay in cache anyway.
  constexpr std::size_t streaming_bytes = std::size_t{16} << 20;
  return n * n >= streaming_bytes / sizeof(double);
}

strategy shared_neighbour_similarity(double *m, std::int32_t order, const isa_descriptor &isa,
                                     strategy requested, similarity_path *report) noexcept {
  similarity_path ignored;
  similarity_path &path = report != nullptr ? *report : ignored;
  path = similarity_path{};
  if (order <= 0) return strategy::none;
  if (lists::sentinel() == nullptr) return strategy::none;
  const auto n = static_cast<std::size_t>(order);

  dense_workspace dense;
  if (!dense.allocate()) return strategy::none;
  neighbour_sets sets;
  if (!read_neighbour_sets(m, n, isa.kernels, plan::reading_list_limit(n, isa, requested), sets)) {
    return strategy::none;
  }

  // The export holds the matrix, so bit rows (an eighth of its bytes) are
  // always possible.
  plan::choice &choice = path.choice;
  choice = plan::choose_by_degrees(sets, isa, requested, sets.has_lists(), true);
  scratch<std::int32_t> in_degree;
  if (sets.has_lists()) {
    if (in_degree.reset(n)) {
      count_in_degrees(sets, in_degree.data());
      if (choice.way == plan::counting::none) plan::choose_by_in_degrees(choice, sets, in_degree.data(), isa);
    } else if (choice.way != plan::counting::bit_rows) {
      plan::refused(choice, plan::counting::bit_rows);
    }
  }
  if (choice.way == plan::counting::lists) {
    if (run_sparse(m, sets, in_degree.data(), isa, path)) return path.ran = strategy::sparse;
    plan::refused(choice, plan::counting::bit_rows);
  }
  if (!sets.has_bits() && !add_bit_rows(sets)) {
    // Without bit rows only the lists are left, if their scratch can be had.
    if (!in_degree.ok() || choice.why == plan::reason::refused) return strategy::none;
    plan::refused(choice, plan::counting::lists);
    if (run_sparse(m, sets, in_degree.data(), isa, path)) return path.ran = strategy::sparse;
    return strategy::none;
  }
  in_degree.clear();
  path.by_columns = write_dense(m, sets, isa, dense, streams_whole_matrix(n));
  return path.ran = strategy::dense;
}

void shared_neighbour_similarity(double *m, std::int32_t n) noexcept {
  shared_neighbour_similarity(m, n, best_isa(), strategy::automatic);
}

}  // namespace tarvik::kernels
