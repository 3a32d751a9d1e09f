// The union of a whole graph's cut rows with their transpose, in three
// phases on the call's threads, each over the blocks of the rows:
//   count:   how many rows hold each column (atomic counts);
//   scatter: each entry (p, q, s) placed as (q, p, s) in the transpose's
//            row q (atomic cursors, so in no fixed order within a row);
//   merge:   each transposed row sorted by column, and merged with the
//            block's own row into a new result for the block.
// Between count and scatter the transpose's row offsets are summed on the
// calling thread (O(n)). The result does not depend on the threads: a
// transposed row holds each column once, so sorting fixes its order.
#include "symmetric_rows.h"

#include <algorithm>
#include <new>

#include "cancel.h"
#include "heap.h"
#include "scratch.h"

namespace tarvik::graph {
namespace {

struct entry {
  std::int32_t column;
  double value;
};

struct union_context {
  const std::int32_t *bounds;
  tarvik_sparse **results;
  std::int64_t *offsets;  // n + 1: counts, then the transpose's row offsets
  std::int64_t *cursor;   // n: the next place of each transposed row
  entry *transpose;
  std::size_t columns;
};

tarvik_status count_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<union_context *>(context);
  const tarvik_sparse &r = *c.results[block];
  const std::int32_t *cols = r.indices.data();
  for (std::size_t i = 0; i < r.rows; ++i) {
    if (i % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    for (auto e = static_cast<std::size_t>(r.indptr[i]); e < static_cast<std::size_t>(r.indptr[i + 1]); ++e) {
      __atomic_fetch_add(&c.offsets[cols[e] + 1], 1, __ATOMIC_RELAXED);
    }
  }
  return TARVIK_OK;
}

tarvik_status scatter_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<union_context *>(context);
  const tarvik_sparse &r = *c.results[block];
  const std::int32_t *cols = r.indices.data();
  const double *values = r.values.data();
  for (std::size_t i = 0; i < r.rows; ++i) {
    if (i % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    const std::int32_t p = c.bounds[block] + static_cast<std::int32_t>(i);
    for (auto e = static_cast<std::size_t>(r.indptr[i]); e < static_cast<std::size_t>(r.indptr[i + 1]); ++e) {
      const std::int64_t at = __atomic_fetch_add(&c.cursor[cols[e]], 1, __ATOMIC_RELAXED);
      c.transpose[at] = {p, values[e]};
    }
  }
  return TARVIK_OK;
}

void sort_by_column(entry *begin, entry *end) noexcept {
  const auto less = [](const entry &a, const entry &b) noexcept { return a.column < b.column; };
  if (end - begin > 24) {
    std::sort(begin, end, less);
    return;
  }
  for (entry *i = begin + (begin != end); i < end; ++i) {
    const entry x = *i;
    entry *j = i;
    for (; j > begin && x.column < j[-1].column; --j) *j = j[-1];
    *j = x;
  }
}

// Merges row i of r (columns ascending) with the sorted transposed row
// [t, t_end) into cols and values (when given); returns the union's size.
std::size_t merge_row(const tarvik_sparse &r, std::size_t i, const entry *t, const entry *t_end,
                      std::int32_t *cols, double *values) noexcept {
  std::size_t e = static_cast<std::size_t>(r.indptr[i]);
  const auto e_end = static_cast<std::size_t>(r.indptr[i + 1]);
  std::size_t out = 0;
  while (e < e_end || t < t_end) {
    std::int32_t column;
    double value;
    if (t == t_end || (e < e_end && r.indices[e] < t->column)) {
      column = r.indices[e];
      value = r.values[e++];
    } else {
      column = t->column;
      value = t->value;
      if (e < e_end && r.indices[e] == column) ++e;  // in both: the same bits
      ++t;
    }
    if (cols != nullptr) {
      cols[out] = column;
      values[out] = value;
    }
    ++out;
  }
  return out;
}

tarvik_status merge_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<union_context *>(context);
  const tarvik_sparse &r = *c.results[block];
  const auto p0 = static_cast<std::size_t>(c.bounds[block]);
  std::size_t entries = 0;
  for (std::size_t i = 0; i < r.rows; ++i) {
    if (i % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    entry *t = c.transpose + c.offsets[p0 + i], *t_end = c.transpose + c.offsets[p0 + i + 1];
    sort_by_column(t, t_end);
    entries += merge_row(r, i, t, t_end, nullptr, nullptr);
  }
  void *room = heap::allocate(sizeof(tarvik_sparse));
  if (room == nullptr) return TARVIK_OUT_OF_MEMORY;
  auto *u = new (room) tarvik_sparse();
  u->rows = r.rows;
  u->columns = c.columns;
  if (!u->indptr.reset(r.rows + 1) || !u->indices.reserve(entries > 0 ? entries : 1) ||
      !u->values.reserve(entries > 0 ? entries : 1)) {
    tarvik_sparse_free(u);
    return TARVIK_OUT_OF_MEMORY;
  }
  u->indptr[0] = 0;
  for (std::size_t i = 0; i < r.rows; ++i) {
    const entry *t = c.transpose + c.offsets[p0 + i], *t_end = c.transpose + c.offsets[p0 + i + 1];
    u->entries += merge_row(r, i, t, t_end, u->indices.data() + u->entries, u->values.data() + u->entries);
    u->indptr[i + 1] = static_cast<std::int64_t>(u->entries);
  }
  tarvik_sparse_free(c.results[block]);
  c.results[block] = u;
  return TARVIK_OK;
}

}  // namespace

tarvik_status symmetric_union(const tarvik_graph &g, const run_settings &run, const std::int32_t *bounds,
                              std::size_t blocks, tarvik_sparse **results) noexcept {
  const std::size_t n = g.n();
  std::size_t entries = 0;
  for (std::size_t b = 0; b < blocks; ++b) entries += results[b]->entries;
  scratch<std::int64_t> offsets(n + 1, true), cursor(n);
  scratch<entry> transpose(entries > 0 ? entries : 1);
  if (!offsets.ok() || !cursor.ok() || !transpose.ok()) return TARVIK_OUT_OF_MEMORY;
  union_context c{bounds, results, offsets.data(), cursor.data(), transpose.data(), n};
  tarvik_status s = run_blocks(run, blocks, {count_block, &c});
  if (s != TARVIK_OK) return s;
  for (std::size_t q = 0; q < n; ++q) {
    offsets[q + 1] += offsets[q];
    cursor[q] = offsets[q];
  }
  s = run_blocks(run, blocks, {scatter_block, &c});
  if (s != TARVIK_OK) return s;
  return run_blocks(run, blocks, {merge_block, &c});
}

}  // namespace tarvik::graph
