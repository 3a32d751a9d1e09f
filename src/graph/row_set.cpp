// Row sets: the held rows' neighbour sets read and put in local ids, the
// local graph built by the ordinary CSR build, and the ordinary sparse
// rows of the local graph with their columns mapped back.
#include "row_set.h"

#include <algorithm>
#include <new>

#include "cancel.h"
#include "fp_env.h"
#include "heap.h"
#include "queries.h"

namespace tarvik::graph {
namespace {

// The local id of global vertex v among the held rows, or -1.
std::int32_t local_of(const std::int32_t *rows, std::size_t count, std::int32_t v) noexcept {
  const std::int32_t *at = std::lower_bound(rows, rows + count, v);
  return at != rows + count && *at == v ? static_cast<std::int32_t>(at - rows) : -1;
}

tarvik_status check_rows(std::size_t n, std::size_t count, const std::int32_t *rows, const std::int64_t *indptr,
                         const std::int32_t *indices) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= n) return TARVIK_INDEX_OUT_OF_RANGE;
    if (i > 0 && rows[i] <= rows[i - 1]) return TARVIK_BAD_ARGUMENT;
  }
  if (indptr[0] != 0) return TARVIK_BAD_OFFSETS;
  for (std::size_t i = 0; i < count; ++i) {
    if (indptr[i + 1] < indptr[i]) return TARVIK_BAD_OFFSETS;
  }
  const auto entries = static_cast<std::size_t>(indptr[count]);
  for (std::size_t e = 0; e < entries; ++e) {
    if (indices[e] < 0 || static_cast<std::size_t>(indices[e]) >= n) return TARVIK_INDEX_OUT_OF_RANGE;
  }
  return TARVIK_OK;
}

}  // namespace

tarvik_status build_row_set(std::size_t n, std::size_t r0, std::size_t r1, std::size_t count,
                            const std::int32_t *rows, const std::int64_t *indptr, const std::int32_t *indices,
                            const double *values, const run_settings &run, tarvik_row_set *&out,
                            kernels::strategy requested) noexcept {
  tarvik_status s = check_rows(n, count, rows, indptr, indices);
  if (s != TARVIK_OK) return s;
  const std::size_t own = r1 - r0;
  const std::size_t first = static_cast<std::size_t>(
      std::lower_bound(rows, rows + count, static_cast<std::int32_t>(r0)) - rows);
  // Ascending and distinct: the own rows are all there when the first and
  // the last of them are.
  if (own > 0 && (first + own > count || static_cast<std::size_t>(rows[first]) != r0 ||
                  static_cast<std::size_t>(rows[first + own - 1]) != r1 - 1)) {
    return TARVIK_BAD_ROWS;
  }
  const auto entries = static_cast<std::size_t>(indptr[count]);
  if (entries > SIZE_MAX - count) return TARVIK_TOO_LARGE;
  // Each held row's N(q): its members > 0 and itself, sorted and distinct
  // (global ids), then in local ids, -1 for a member not held. Row i at
  // lists[at[i] ..), degree[i] members.
  scratch<std::int32_t> lists(entries + count > 0 ? entries + count : 1), degree(count > 0 ? count : 1);
  scratch<std::size_t> at(count + 1);
  scratch<std::uint8_t> counted(count > 0 ? count : 1, true);  // listed by an own row
  if (!lists.ok() || !degree.ok() || !at.ok() || !counted.ok()) return TARVIK_OUT_OF_MEMORY;
  const cancel_check cancel(run.cancel, nullptr);
  {
    fp_scope scope(&run.env);  // the test > 0.0 as the caller's environment has it
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
      at[i] = pos;
      std::int32_t *row = lists.data() + pos;
      std::size_t d = 0;
      row[d++] = rows[i];
      for (auto e = static_cast<std::size_t>(indptr[i]); e < static_cast<std::size_t>(indptr[i + 1]); ++e) {
        if (values == nullptr || values[e] > 0.0) row[d++] = indices[e];
      }
      std::sort(row, row + d);
      d = static_cast<std::size_t>(std::unique(row, row + d) - row);
      for (std::size_t j = 0; j < d; ++j) row[j] = local_of(rows, count, row[j]);
      degree[i] = static_cast<std::int32_t>(d);
      pos += d;
    }
    at[count] = pos;
  }
  for (std::size_t i = first; i < first + own; ++i) {
    for (std::size_t j = at[i]; j < at[i] + static_cast<std::size_t>(degree[i]); ++j) {
      if (lists[j] < 0) return TARVIK_BAD_ARGUMENT;  // a member's own row is missing
      counted[static_cast<std::size_t>(lists[j])] = 1;
    }
  }
  // The local lists, in place: an own row keeps its list; any other keeps
  // the members an own row lists, and the rest of its degree is made up by
  // padding vertices held .. held + pad, listed by no own row.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= first && i < first + own) continue;
    std::int32_t *row = lists.data() + at[i];
    const auto d = static_cast<std::size_t>(degree[i]);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < d; ++j) {
      // Itself too, which the build would add again.
      const bool listed = row[j] >= 0 && counted[static_cast<std::size_t>(row[j])] != 0;
      if (listed || static_cast<std::size_t>(row[j]) == i) row[kept++] = row[j];
    }
    for (std::size_t j = kept; j < d; ++j) row[j] = static_cast<std::int32_t>(count + (j - kept));
    padding = std::max(padding, d - kept);
  }
  const std::size_t order = count + padding;
  if (order > INT32_MAX) return TARVIK_TOO_LARGE;
  scratch<std::int64_t> local_indptr(order + 1);
  scratch<std::int32_t> global(count > 0 ? count : 1);
  if (!local_indptr.ok() || !global.ok()) return TARVIK_OUT_OF_MEMORY;
  for (std::size_t i = 0; i <= count; ++i) local_indptr[i] = static_cast<std::int64_t>(at[i]);
  for (std::size_t i = count + 1; i <= order; ++i) local_indptr[i] = local_indptr[count];
  for (std::size_t i = 0; i < count; ++i) global[i] = rows[i];
  degree.clear();
  at.clear();
  counted.clear();
  void *block = heap::allocate(sizeof(tarvik_row_set));
  if (block == nullptr) return TARVIK_OUT_OF_MEMORY;
  auto *set = new (block) tarvik_row_set();
  set->n = n;
  set->r0 = r0;
  set->r1 = r1;
  set->first = first;
  set->held = count;
  set->global.swap(global);
  // One part, read on this thread; the local lists are let go once read
  // (finishing reads only the offsets), before the transpose and the
  // handle's own arrays are made. A builder of several parts would hold
  // three times the entries.
  tarvik_graph_builder *b = nullptr;
  s = make_csr_builder(order, local_indptr.data(), lists.data(), nullptr, 1, b);
  if (s == TARVIK_OK) s = read_part(*b, 0, cancel);
  lists.clear();
  if (s == TARVIK_OK && cancel.raised()) s = TARVIK_CANCELLED;
  if (s == TARVIK_OK) s = finish(*b, set->local, requested);
  tarvik_graph_builder_free(b);
  if (s != TARVIK_OK) {
    tarvik_row_set_free(set);
    return s;
  }
  out = set;
  return TARVIK_OK;
}

namespace {

template <class Index>
void to_global(Index *indices, std::size_t entries, const std::int32_t *global) noexcept {
  for (std::size_t e = 0; e < entries; ++e) indices[e] = static_cast<Index>(global[static_cast<std::size_t>(indices[e])]);
}

}  // namespace

tarvik_status row_set_sparse(const tarvik_row_set &set, std::size_t r0, std::size_t r1,
                             const sparse_query_settings &query, const run_settings &run, tarvik_sparse **out,
                             tarvik_sparse_arrays *arrays) noexcept {
  if (query.symmetric) return TARVIK_BAD_ARGUMENT;  // the whole graph's rows only
  sparse_query_settings local = query;
  const std::size_t order = set.local->n();
  scratch<std::int32_t> keys;
  if (query.tie_key != nullptr) {
    // The keys of the local columns; the padding vertices are never columns.
    if (!keys.reset(order > 0 ? order : 1, true)) return TARVIK_OUT_OF_MEMORY;
    for (std::size_t i = 0; i < set.held; ++i) keys[i] = query.tie_key[static_cast<std::size_t>(set.global[i])];
    local.tie_key = keys.data();
  }
  const std::size_t l0 = set.first + (r0 - set.r0), l1 = set.first + (r1 - set.r0);
  const tarvik_status s = sparse_range(*set.local, l0, l1, local, run, out, arrays);
  if (s != TARVIK_OK) return s;
  if (run.allocator != nullptr) {
    const auto entries = static_cast<std::size_t>(arrays->entries);
    if (arrays->index_bytes == 4) {
      to_global(static_cast<std::int32_t *>(arrays->indices), entries, set.global.data());
    } else {
      to_global(static_cast<std::int64_t *>(arrays->indices), entries, set.global.data());
    }
    arrays->columns = static_cast<std::int64_t>(set.n);
  } else {
    to_global((*out)->indices.data(), (*out)->entries, set.global.data());
    (*out)->columns = set.n;
  }
  return TARVIK_OK;
}

}  // namespace tarvik::graph
