#include "queries.h"

#include <new>

#include "kernels/dense_similarity.h"
#include "kernels/similarity.h"
#include "kernels/sparse_similarity.h"

namespace tarvik::graph {
namespace {

// The work of row p of a handle without lists: the sum of the in-degrees
// of its members, from the bit rows; false when the heap refuses its
// scratch.
bool bit_row_work(const tarvik_graph &g, std::int64_t *row_work) noexcept {
  const kernels::neighbour_sets &sets = g.sets;
  const std::size_t n = sets.n;
  const std::size_t used = (n + 63) / 64;
  scratch<std::int32_t> in_degree(n > 0 ? n : 1, true);
  if (!in_degree.ok()) return false;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t *row = sets.bit_row(p);
    for (std::size_t w = 0; w < used; ++w) {
      for (std::uint64_t word = row[w]; word != 0; word &= word - 1) {
        ++in_degree[w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))];
      }
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t *row = sets.bit_row(p);
    std::int64_t total = 0;
    for (std::size_t w = 0; w < used; ++w) {
      for (std::uint64_t word = row[w]; word != 0; word &= word - 1) {
        total += in_degree[w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))];
      }
    }
    row_work[p] = total;
  }
  return true;
}

// Rows [r0, r1) into `blocks` ranges of about equal work by the prefix
// sums of the rows' work. Each row also costs its finish, about one unit
// per column it shares with; a row of no work still costs one, so that
// empty rows spread.
void balance_rows(const std::int64_t *prefix, std::size_t r0, std::size_t r1, std::size_t blocks,
                  std::int32_t *bounds) noexcept {
  const auto base = static_cast<double>(prefix[r0]) + static_cast<double>(r0);
  const double total = static_cast<double>(prefix[r1]) + static_cast<double>(r1) - base;
  std::size_t p = r0;
  bounds[0] = static_cast<std::int32_t>(r0);
  for (std::size_t i = 1; i < blocks; ++i) {
    const double want = base + total * static_cast<double>(i) / static_cast<double>(blocks);
    while (p < r1 && static_cast<double>(prefix[p]) + static_cast<double>(p) < want) ++p;
    bounds[i] = static_cast<std::int32_t>(p);
  }
  bounds[blocks] = static_cast<std::int32_t>(r1);
}

}  // namespace

tarvik_status dense_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, double *out,
                         std::size_t stride) noexcept {
  if (r0 == r1) return TARVIK_OK;
  if (g.dense) {
    kernels::dense_workspace work;
    if (!work.allocate()) return TARVIK_OUT_OF_MEMORY;
    kernels::write_dense_rows(out, stride, r0, r1, g.sets, *g.isa, work);
    return TARVIK_OK;
  }
  kernels::sparse_workspace work;
  if (!work.allocate(g.sets, g.reverse, g.in_degree.data(), *g.isa)) return TARVIK_OUT_OF_MEMORY;
  kernels::write_sparse(out, stride, r0, r1, g.sets, g.reverse, *g.isa, work, false);
  return TARVIK_OK;
}

// Part `part` of the whole matrix, through the workspace of the handle's
// way of counting; `bounds`, the parts' rows when counting by lists.
bool write_part(const tarvik_graph &g, double *m, std::size_t part, std::size_t parts, const std::int32_t *bounds,
                kernels::dense_workspace *dense, kernels::sparse_workspace *sparse,
                kernels::scatter_rows scatter, const cancel_check *cancel) noexcept {
  const std::size_t n = g.n();
  const bool stream = kernels::streams_whole_matrix(n);
  if (g.dense) {
    // The planner's price of the column sums for these degrees is the
    // kernels' own (counts_by_columns()), kept. Their scratch may be
    // refused: the row pairs then count.
    const bool by_columns = g.plan.columns_cheaper;
    const kernels::tile_span tiles = kernels::dense_part_tiles(g.sets, by_columns, part, parts);
    if (tiles.first_block != tiles.end_block || tiles.first_column != tiles.end_column) {
      return kernels::write_dense_tiles(m, g.sets, *g.isa, *dense, stream, tiles, g.slab.ok() ? &g.slab : nullptr,
                                        by_columns, cancel)
          .complete;
    }
    return true;
  }
  const auto r0 = static_cast<std::size_t>(bounds[part]);
  const auto r1 = static_cast<std::size_t>(bounds[part + 1]);
  if (r0 < r1) kernels::write_sparse(m + r0 * n, n, r0, r1, g.sets, g.reverse, *g.isa, *sparse, stream, scatter);
  return true;
}

// The rows of m a write may scatter into, as far as the writer can vouch
// for them (indexed by row of the whole matrix).
kernels::scatter_rows scatter_for(const tarvik_graph &g, const double *m, int buffer) noexcept {
  kernels::scatter_rows rows;
  if (buffer == TARVIK_BUFFER_ZEROS) rows.all = true;
  // The notes on plain rows describe one matrix only, so they are used just when m has the address
  // the graph was built from.
  if (buffer == TARVIK_BUFFER_SOURCE && m == g.source && g.plain_rows.ok()) rows.plain = g.plain_rows.data();
  return rows;
}

tarvik_status make_matrix_writer(const tarvik_graph &g, std::size_t parts, tarvik_matrix_writer *&out,
                                 int buffer) noexcept {
  void *block = heap::allocate(sizeof(tarvik_matrix_writer));
  if (block == nullptr) return TARVIK_OUT_OF_MEMORY;
  auto *w = new (block) tarvik_matrix_writer();
  w->graph = &g;
  // Set before either array is made, because the destructor uses it as the length of both.
  w->parts = parts;
  w->buffer = buffer;
  // Works at each stage below: an array not yet made is null, and one that was made has all its
  // elements constructed, even if their own allocation stopped halfway.
  auto fail = [&] {
    w->~tarvik_matrix_writer();
    heap::release(w);
    return TARVIK_OUT_OF_MEMORY;
  };
  if (g.dense) {
    w->dense = make_array<kernels::dense_workspace>(parts);
    if (w->dense == nullptr) return fail();
    for (std::size_t i = 0; i < parts; ++i) {
      if (!w->dense[i].allocate()) return fail();
    }
  } else {
    if (!w->bounds.reset(parts + 1)) return fail();
    partition(g, parts, w->bounds.data());
    w->sparse = make_array<kernels::sparse_workspace>(parts);
    if (w->sparse == nullptr) return fail();
    for (std::size_t i = 0; i < parts; ++i) {
      // A part without rows keeps an unallocated workspace; write_part does not use it, as it
      // skips r0 == r1.
      if (w->bounds[i] < w->bounds[i + 1] && !w->sparse[i].allocate(g.sets, g.reverse, g.in_degree.data(), *g.isa)) {
        return fail();
      }
    }
  }
  // Set only once everything is in place, so a failure leaves `out` as it was.
  out = w;
  return TARVIK_OK;
}

void write_prepared_part(tarvik_matrix_writer &w, double *m, std::size_t part) noexcept {
  if (w.graph->n() == 0) return;
  write_part(*w.graph, m, part, w.parts, w.bounds.data(), w.dense != nullptr ? &w.dense[part] : nullptr,
             w.sparse != nullptr ? &w.sparse[part] : nullptr, scatter_for(*w.graph, m, w.buffer));
}

tarvik_status write_matrix_part(const tarvik_graph &g, double *m, std::size_t part, std::size_t parts) noexcept {
  if (g.n() == 0) return TARVIK_OK;
  if (g.dense) {
    kernels::dense_workspace work;
    if (!work.allocate()) return TARVIK_OUT_OF_MEMORY;
    write_part(g, m, part, parts, nullptr, &work, nullptr);
    return TARVIK_OK;
  }
  scratch<std::int32_t> bounds(parts + 1);
  if (!bounds.ok()) return TARVIK_OUT_OF_MEMORY;
  partition(g, parts, bounds.data());
  // Tested before the workspace is allocated, so an empty part cannot fail for want of one.
  if (bounds[part] == bounds[part + 1]) return TARVIK_OK;
  kernels::sparse_workspace work;
  if (!work.allocate(g.sets, g.reverse, g.in_degree.data(), *g.isa)) return TARVIK_OUT_OF_MEMORY;
  write_part(g, m, part, parts, bounds.data(), nullptr, &work);
  return TARVIK_OK;
}

std::int64_t work(const tarvik_graph &g, std::size_t r0, std::size_t r1) noexcept {
  if (g.work_prefix.ok()) return g.work_prefix[r1] - g.work_prefix[r0];
  scratch<std::int64_t> row_work(g.n() > 0 ? g.n() : 1);
  if (!row_work.ok()) return -1;
  if (!bit_row_work(g, row_work.data())) return -1;
  std::int64_t total = 0;
  for (std::size_t p = r0; p < r1; ++p) total += row_work[p];
  return total;
}

tarvik_status partition(const tarvik_graph &g, std::size_t blocks, std::int32_t *bounds) noexcept {
  const std::size_t n = g.n();
  scratch<std::int64_t> computed;
  const std::int64_t *prefix = g.work_prefix.data();
  if (!g.work_prefix.ok()) {
    if (!computed.reset(n + 1)) return TARVIK_OUT_OF_MEMORY;
    if (!bit_row_work(g, computed.data() + 1)) return TARVIK_OUT_OF_MEMORY;
    computed[0] = 0;
    for (std::size_t p = 0; p < n; ++p) computed[p + 1] += computed[p];
    prefix = computed.data();
  }
  // Each row also costs its finish, about one unit per column it shares
  // with; a row of no work still costs one, so that empty rows spread.
  const double total = static_cast<double>(prefix[n]) + static_cast<double>(n);
  std::size_t p = 0;
  bounds[0] = 0;
  for (std::size_t i = 1; i < blocks; ++i) {
    const double want = total * static_cast<double>(i) / static_cast<double>(blocks);
    while (p < n && static_cast<double>(prefix[p]) + static_cast<double>(p) < want) ++p;
    bounds[i] = static_cast<std::int32_t>(p);
  }
  bounds[blocks] = static_cast<std::int32_t>(n);
  return TARVIK_OK;
}

tarvik_status partition_range(const tarvik_graph &g, std::size_t r0, std::size_t r1, std::size_t blocks,
                              std::int32_t *bounds) noexcept {
  bounds[0] = static_cast<std::int32_t>(r0);
  bounds[blocks] = static_cast<std::int32_t>(r1);
  if (!g.work_prefix.ok()) {
    // Bit rows cost alike, and are counted 64 at a time: whole row blocks.
    constexpr std::size_t B = kernels::tile_rows;
    const std::size_t first = r0 / B, last = (r1 + B - 1) / B;
    for (std::size_t i = 1; i < blocks; ++i) {
      const std::size_t row = (first + (last - first) * i / blocks) * B;
      bounds[i] = static_cast<std::int32_t>(row < r0 ? r0 : row > r1 ? r1 : row);
    }
    return TARVIK_OK;
  }
  balance_rows(g.work_prefix.data(), r0, r1, blocks, bounds);
  return TARVIK_OK;
}

}  // namespace tarvik::graph

tarvik_matrix_writer::~tarvik_matrix_writer() {
  tarvik::graph::release_array(dense, parts);
  tarvik::graph::release_array(sparse, parts);
}
