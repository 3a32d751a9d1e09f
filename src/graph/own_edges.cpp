// The graph's own edges of a handle with lists: for row p, each q of N(p)
// but p, with k = |N(p) & N(q)| counted by marking N(p) and reading the
// marks of N(q)'s members. The work of a row is the sum of |N(q)| over its
// members, and the scratch O(n) bytes; the values come from the same
// similarities() as every other row, so they are the full result's bits.
#include "sparse_cuts.h"

namespace tarvik::graph {

tarvik_status own_edges_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                                   const cancel_check &cancel) noexcept {
  const kernels::neighbour_sets &sets = g.sets;
  const kernels::simd_ops &ops = g.isa->kernels;
  const std::size_t n = sets.n;
  scratch<std::uint8_t> marks(n, true);
  scratch<std::int32_t> cols(n), shared(n), degree(n);
  scratch<double> values(n);
  if (!marks.ok() || !cols.ok() || !shared.ok() || !degree.ok() || !values.ok()) return TARVIK_OUT_OF_MEMORY;
  std::uint8_t *mark = marks.data();
  for (std::size_t p = r0; p < r1; ++p) {
    if ((p - r0) % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    // The members' lists of the rows ahead, which lie anywhere, are asked
    // for early: the offsets two rows ahead, the lists one row ahead.
    if (p + 2 < r1) {
      for (const std::int32_t *q = sets.begin(p + 2); q != sets.end(p + 2); ++q) {
        __builtin_prefetch(sets.offsets.data() + *q);
      }
    }
    if (p + 1 < r1) {
      for (const std::int32_t *q = sets.begin(p + 1); q != sets.end(p + 1); ++q) __builtin_prefetch(sets.begin(*q));
    }
    const std::int32_t *begin = sets.begin(p), *end = sets.end(p);
    for (const std::int32_t *r = begin; r != end; ++r) mark[*r] = 1;
    // Members ascend, so the row comes out in column order; where no top k
    // is chosen it goes straight into the result.
    std::int32_t *row_cols = cols.data();
    double *row_values = values.data();
    const auto members = static_cast<std::size_t>(end - begin);
    if (writer.in_place() && !writer.room(members, row_cols, row_values)) return TARVIK_OUT_OF_MEMORY;
    std::size_t count = 0;
    for (const std::int32_t *q = begin; q != end; ++q) {
      std::int32_t k = 0;
      for (const std::int32_t *r = sets.begin(*q); r != sets.end(*q); ++r) k += mark[*r];
      row_cols[count] = *q;
      shared[count] = k;
      degree[count] = sets.degree[*q];
      count += static_cast<std::size_t>(*q) != p;
    }
    for (const std::int32_t *r = begin; r != end; ++r) mark[*r] = 0;
    ops.similarities(shared.data(), sets.degree[p], degree.data(), count, row_values);
    if (writer.in_place()) {
      writer.commit(p - r0, count);
    } else if (!writer.emit(p - r0, row_cols, row_values, count)) {
      return TARVIK_OUT_OF_MEMORY;
    }
  }
  return TARVIK_OK;
}

}  // namespace tarvik::graph
