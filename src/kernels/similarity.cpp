// The way of one call:
//   1. n <= 0: return, touching nothing;
//   2. make sure the list sentinel exists (shared with the list operations);
//   3. read every run into neighbour sets: compact lists while the graph is
//      sparse enough for them to pay, bit rows otherwise; with the automatic
//      strategy, the shared counts of each run with those before it are
//      counted as it is read (counted_similarity.h), while they keep within
//      their memory and their price. Nothing is written to the matrix until
//      all scratch is in hand;
//   4. the counts stored while reading, if they were all counted and the
//      model prices writing from them below the dense strategy; else sparse
//      (lists, with their transpose) or dense (bit rows), by estimated cost;
//      if one strategy's scratch is refused, the other runs;
//   5. overwrite every entry; the scratch goes when the call returns.
#include "similarity.h"

#include "dense_similarity.h"
#include "dispatch.h"
#include "lists/lists.h"
#include "neighbour_sets.h"
#include "sparse_similarity.h"

namespace tarvik::kernels {
namespace {

enum class outcome { ran, dearer, refused };

// The sparse strategy, unless it is dearer than `dense_ns` by the estimate
// from the exact in-degrees (and not forced), or its scratch is refused;
// the matrix is written only when it runs.
outcome try_sparse(double *m, const neighbour_sets &sets, const isa_descriptor &isa, bool forced,
                   double dense_ns, similarity_path &path) noexcept {
  const std::size_t n = sets.n;
  scratch<std::int32_t> in_degree(n);
  if (!in_degree.ok()) return outcome::refused;
  count_in_degrees(sets, in_degree.data());
  path.sparse_ns = sparse_cost_ns(sets, in_degree.data(), isa);
  if (!forced && path.sparse_ns >= dense_ns) return outcome::dearer;
  reverse_sets reverse;
  if (!build_reverse_sets(sets, in_degree.data(), reverse)) return outcome::refused;
  sparse_workspace work;
  if (!work.allocate(sets, reverse, in_degree.data(), isa)) return outcome::refused;
  in_degree.clear();
  path.touched_runs = write_sparse(m, n, 0, n, sets, reverse, isa, work, streams_whole_matrix(n));
  path.whole_runs = n - path.touched_runs;
  return outcome::ran;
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
  // Before the degrees are known, for the dearest ones.
  const double dense_ns = dense_cost_ns(n, nullptr, isa.kernels, isa.costs);
  // Lists give way to bit rows before they would outgrow them.
  const std::size_t bits_as_members = n * n / 32;
  const std::size_t automatic_limit = sparse_member_limit(n, dense_ns, isa);
  const std::size_t list_limit =
      requested == strategy::dense    ? 0
      : requested == strategy::sparse ? SIZE_MAX
                                      : (automatic_limit < bits_as_members ? automatic_limit : bits_as_members);
  neighbour_sets sets;
  counted_reader counted;
  const bool counting =
      requested == strategy::automatic && list_limit > 0 && counting_while_reading_pays(isa.costs);
  if (counting) counted.begin(n, list_limit, isa);
  if (!read_neighbour_sets(m, n, isa.kernels, list_limit, sets, counting ? counted_reader::listen : nullptr,
                           &counted)) {
    return strategy::none;
  }

  path.dense_ns = dense_cost_ns(n, sets.degree.data(), isa.kernels, isa.costs);
  path.columns_cheaper = columns_cheaper(n, sets.degree.data(), isa.kernels, isa.costs);
  if (counting) {
    const bool complete = counted.complete(sets, path.dense_ns);
    path.counted = counted.outcome();
    if (complete) {
      path.counted_ns = counted.counting_ns() + counted.writing_ns();
      path.counted_pairs = counted.pairs();
      path.touched_runs = counted.write(m, sets, streams_whole_matrix(n));
      path.whole_runs = n - path.touched_runs;
      return path.ran = strategy::sparse;
    }
  }
  if (sets.has_lists()) {
    const outcome sparse = try_sparse(m, sets, isa, requested == strategy::sparse, path.dense_ns, path);
    if (sparse == outcome::ran) return path.ran = strategy::sparse;
    if (!add_bit_rows(sets)) {
      // Without bit rows only the sparse strategy is left, if it was merely
      // the dearer one.
      if (sparse == outcome::dearer && try_sparse(m, sets, isa, true, path.dense_ns, path) == outcome::ran) {
        return path.ran = strategy::sparse;
      }
      return strategy::none;
    }
  }
  path.by_columns = write_dense(m, sets, isa, dense, streams_whole_matrix(n));
  return path.ran = strategy::dense;
}

void shared_neighbour_similarity(double *m, std::int32_t n) noexcept {
  shared_neighbour_similarity(m, n, best_isa(), strategy::automatic);
}

}  // namespace tarvik::kernels
