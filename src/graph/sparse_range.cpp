// The sparse rows of a range on the call's threads: blocks of rows balanced
// by work. For a handle with lists the rows are written at their place in
// one result with room for a bound on its entries (placed_rows.h): the
// library's own, or the caller's arrays where the query allows the bound,
// else copied into arrays of their sizes once those are known. Otherwise (a
// dense handle, the symmetric union) each block is a result of its own,
// then joined into one, block by block, each freed once copied. The flags
// are looked at inside a block every 4,096 rows.
#include "whole_calls.h"

#include <cmath>
#include <cstring>
#include <new>

#include "heap.h"
#include "large_pages.h"
#include "placed_rows.h"
#include "plan.h"
#include "sparse_cuts.h"
#include "symmetric_rows.h"

namespace tarvik::graph {

tarvik_status result_index_bytes(std::size_t entries, std::int32_t requested, std::int32_t &bytes) noexcept {
  if (requested == 4 && entries > INT32_MAX) return TARVIK_TOO_LARGE;
  bytes = requested != 0 ? requested : entries <= INT32_MAX ? 4 : 8;
  return TARVIK_OK;
}

tarvik_status read_query(const tarvik_sparse_query *query, sparse_query_settings &out) noexcept {
  out = sparse_query_settings{};
  if (query == nullptr) return TARVIK_OK;
  if (query->size < offsetof(tarvik_sparse_query, index_bytes) + sizeof query->index_bytes) {
    return TARVIK_BAD_ARGUMENT;
  }
  out.index_bytes = query->index_bytes;
  if (query->size >= offsetof(tarvik_sparse_query, top_k) + sizeof query->top_k) {
    out.top_k = query->top_k < 0 ? -1 : query->top_k;
  }
  if (query->size >= offsetof(tarvik_sparse_query, min_value) + sizeof query->min_value) {
    out.min_value = query->min_value;
  }
  if (query->size >= offsetof(tarvik_sparse_query, tie_key) + sizeof query->tie_key) out.tie_key = query->tie_key;
  std::int32_t edges_only = 0, symmetric = 0;
  if (query->size >= offsetof(tarvik_sparse_query, edges_only) + sizeof query->edges_only) {
    edges_only = query->edges_only;
  }
  if (query->size >= offsetof(tarvik_sparse_query, symmetric) + sizeof query->symmetric) symmetric = query->symmetric;
  std::int32_t bound = 0;
  if (query->size >= offsetof(tarvik_sparse_query, allocate_bound) + sizeof query->allocate_bound) {
    bound = query->allocate_bound;
  }
  if (out.index_bytes != 0 && out.index_bytes != 4 && out.index_bytes != 8) return TARVIK_BAD_ARGUMENT;
  if (out.min_value != nullptr && (!aligned(out.min_value) || std::isnan(*out.min_value))) return TARVIK_BAD_ARGUMENT;
  const auto flag = [](std::int32_t v) { return v == 0 || v == 1; };
  if (!aligned(out.tie_key) || !flag(edges_only) || !flag(symmetric) || !flag(bound)) return TARVIK_BAD_ARGUMENT;
  out.edges_only = edges_only == 1;
  out.symmetric = symmetric == 1;
  out.allocate_bound = bound == 1;
  return TARVIK_OK;
}

namespace {

row_cuts cuts_of(const sparse_query_settings &query) noexcept {
  row_cuts cuts;
  cuts.top_k = query.top_k;
  cuts.min_value = query.min_value;
  cuts.tie_key = query.tie_key;
  cuts.edges_only = query.edges_only;
  return cuts;
}

// The pages of a result's arrays that lie wholly inside its entries
// [from, end), given back to the system once copied elsewhere.
void give_back_entries(const tarvik_sparse &r, std::size_t from, std::size_t end) noexcept {
  give_back_pages(r.indices.data() + from, (end - from) * sizeof(std::int32_t));
  give_back_pages(r.values.data() + from, (end - from) * sizeof(double));
}

// The caller's allocator asked for the three arrays (indptr rows + 1,
// indices and values `entries` each, of index_bytes a number): null, and
// TARVIK_OUT_OF_MEMORY, where one is refused; TARVIK_BAD_ARGUMENT where one
// is misaligned. On failure every array it gave is given back.
struct caller_arrays {
  void *indptr = nullptr, *indices = nullptr;
  double *values = nullptr;

  tarvik_status take(const tarvik_allocator &a, std::size_t rows, std::size_t entries, std::int32_t bytes) noexcept {
    indptr = a.alloc(a.user, TARVIK_ARRAY_INDPTR, static_cast<std::int64_t>(rows + 1), bytes);
    if (indptr != nullptr) indices = a.alloc(a.user, TARVIK_ARRAY_INDICES, static_cast<std::int64_t>(entries), bytes);
    if (indices != nullptr) {
      values = static_cast<double *>(a.alloc(a.user, TARVIK_ARRAY_VALUES, static_cast<std::int64_t>(entries), 8));
    }
    const auto fits = [](void *p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; };
    tarvik_status s = values == nullptr ? TARVIK_OUT_OF_MEMORY : TARVIK_OK;
    if (s == TARVIK_OK && (!fits(indptr, static_cast<std::size_t>(bytes)) ||
                           !fits(indices, static_cast<std::size_t>(bytes)) || !fits(values, 8))) {
      s = TARVIK_BAD_ARGUMENT;
    }
    if (s != TARVIK_OK) give_back(a);
    return s;
  }

  void give_back(const tarvik_allocator &a) noexcept {
    if (values != nullptr) a.free(a.user, TARVIK_ARRAY_VALUES, values);
    if (indices != nullptr) a.free(a.user, TARVIK_ARRAY_INDICES, indices);
    if (indptr != nullptr) a.free(a.user, TARVIK_ARRAY_INDPTR, indptr);
    *this = caller_arrays{};
  }
};

// ---- Blocks of their own, then joined --------------------------------------
// For dense handles and the symmetric union, whose rows have no bound
// known before they are counted or are formed from every block at once.

struct sparse_context {
  const tarvik_graph *g;
  row_cuts cuts;
  const std::int32_t *bounds;  // blocks + 1
  tarvik_sparse **results;     // one per block
};

tarvik_status sparse_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<sparse_context *>(context);
  return sparse_rows(*c.g, static_cast<std::size_t>(c.bounds[block]), static_cast<std::size_t>(c.bounds[block + 1]),
                     c.cuts, c.results[block], nullptr, cancel);
}

// The blocks copied into one CSR of the given index type, on the call's
// threads, each block at its place (its first row and entry: `first`, two
// per block) and freed once copied. The flags are looked at before each
// block: a result may be large, and its copy is no short last step.
template <class Pointer, class Index>
struct join_job {
  tarvik_sparse **results;
  const std::size_t *first;
  Pointer *indptr;
  Index *indices;
  double *values;

  static tarvik_status copy(void *context, std::size_t, std::size_t b, const cancel_check &) noexcept {
    auto &j = *static_cast<join_job *>(context);
    tarvik_sparse *r = j.results[b];
    const std::size_t row = j.first[2 * b], at = j.first[2 * b + 1];
    for (std::size_t i = 1; i <= r->rows; ++i) {
      j.indptr[row + i] = static_cast<Pointer>(at + static_cast<std::size_t>(r->indptr[i]));
    }
    copy_indices(j.indices + at, r->indices.data(), r->entries);
    if (r->entries > 0) std::memcpy(j.values + at, r->values.data(), r->entries * sizeof(double));
    // Given back now: a heap may keep a freed block's pages for itself.
    give_back_entries(*r, 0, r->entries);
    tarvik_sparse_free(r);
    j.results[b] = nullptr;
    return TARVIK_OK;
  }
};

template <class Pointer, class Index>
tarvik_status join_into(const run_settings &run, tarvik_sparse **results, const std::size_t *first,
                        std::size_t blocks, Pointer *indptr, Index *indices, double *values) noexcept {
  indptr[0] = 0;
  join_job<Pointer, Index> job{results, first, indptr, indices, values};
  return run_blocks(run, blocks, {join_job<Pointer, Index>::copy, &job});
}

// The library's result of `rows` rows of the graph's columns, with room
// for `entries` (at least one); null where the heap refuses.
tarvik_sparse *new_result(const tarvik_graph &g, std::size_t rows, std::size_t entries) noexcept {
  void *block = heap::allocate(sizeof(tarvik_sparse));
  if (block == nullptr) return nullptr;
  auto *r = new (block) tarvik_sparse();
  r->rows = rows;
  r->columns = g.n();
  if (!r->indptr.reset(rows + 1) || !r->indices.reserve(entries > 0 ? entries : 1) ||
      !r->values.reserve(entries > 0 ? entries : 1)) {
    tarvik_sparse_free(r);
    return nullptr;
  }
  return r;
}

// Each block's first row and entry in the joined result.
bool places(tarvik_sparse *const *results, std::size_t blocks, scratch<std::size_t> &first) noexcept {
  if (!first.reset(2 * blocks)) return false;
  std::size_t row = 0, at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    first[2 * b] = row;
    first[2 * b + 1] = at;
    row += results[b]->rows;
    at += results[b]->entries;
  }
  return true;
}

tarvik_status join_result(const tarvik_graph &g, const run_settings &run, tarvik_sparse **results,
                          std::size_t blocks, std::size_t rows, std::size_t entries, tarvik_sparse *&out) noexcept {
  if (blocks == 1) {
    out = results[0];
    results[0] = nullptr;
    return TARVIK_OK;
  }
  scratch<std::size_t> first;
  if (!places(results, blocks, first)) return TARVIK_OUT_OF_MEMORY;
  tarvik_sparse *r = new_result(g, rows, entries);
  if (r == nullptr) return TARVIK_OUT_OF_MEMORY;
  const tarvik_status s =
      join_into(run, results, first.data(), blocks, r->indptr.data(), r->indices.data(), r->values.data());
  if (s != TARVIK_OK) {
    tarvik_sparse_free(r);
    return s;
  }
  r->entries = entries;
  out = r;
  return TARVIK_OK;
}

tarvik_status join_arrays(const tarvik_graph &g, const run_settings &run, tarvik_sparse **results,
                          std::size_t blocks, std::size_t rows, std::size_t entries, std::int32_t index_bytes,
                          tarvik_sparse_arrays &arrays) noexcept {
  const tarvik_status width = result_index_bytes(entries, index_bytes, index_bytes);
  if (width != TARVIK_OK) return width;
  scratch<std::size_t> first;
  if (!places(results, blocks, first)) return TARVIK_OUT_OF_MEMORY;
  caller_arrays c;
  tarvik_status s = c.take(*run.allocator, rows, entries, index_bytes);
  if (s != TARVIK_OK) return s;
  s = index_bytes == 4 ? join_into(run, results, first.data(), blocks, static_cast<std::int32_t *>(c.indptr),
                                   static_cast<std::int32_t *>(c.indices), c.values)
                       : join_into(run, results, first.data(), blocks, static_cast<std::int64_t *>(c.indptr),
                                   static_cast<std::int64_t *>(c.indices), c.values);
  if (s != TARVIK_OK) {
    c.give_back(*run.allocator);
    return s;
  }
  arrays = tarvik_sparse_arrays{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(g.n()),
                                static_cast<std::int64_t>(entries), index_bytes, c.indptr, c.indices, c.values};
  return TARVIK_OK;
}

// The union of the blocks' cut rows with their transpose, written
// straight into the caller's arrays (asked for at its entries) or the
// library's result, whichever the call gives back.
struct union_arrays {
  const tarvik_graph *g;
  const run_settings *run;
  std::size_t rows;
  std::int32_t index_bytes;  // as asked for
  caller_arrays caller;
  tarvik_sparse *own = nullptr;

  static tarvik_status make(void *context, std::size_t entries, placed_arrays &to) noexcept {
    auto &u = *static_cast<union_arrays *>(context);
    if (u.run->allocator != nullptr) {
      const tarvik_status width = result_index_bytes(entries, u.index_bytes, u.index_bytes);
      if (width != TARVIK_OK) return width;
      const tarvik_status s = u.caller.take(*u.run->allocator, u.rows, entries, u.index_bytes);
      if (s != TARVIK_OK) return s;
      to = {u.caller.indptr, u.index_bytes, u.caller.indices, u.index_bytes, u.caller.values, entries};
      return TARVIK_OK;
    }
    u.own = new_result(*u.g, u.rows, entries);
    if (u.own == nullptr) return TARVIK_OUT_OF_MEMORY;
    to = {u.own->indptr.data(), 8, u.own->indices.data(), 4, u.own->values.data(), entries};
    return TARVIK_OK;
  }
};

tarvik_status union_range(const tarvik_graph &g, const run_settings &run, const std::int32_t *bounds,
                          std::size_t blocks, tarvik_sparse **results, std::size_t rows, std::int32_t index_bytes,
                          tarvik_sparse **out, tarvik_sparse_arrays *arrays) noexcept {
  union_arrays u{&g, &run, rows, index_bytes, {}, nullptr};
  std::size_t entries = 0;
  const tarvik_status s =
      symmetric_union_into(g, run, bounds, blocks, results, {union_arrays::make, &u}, entries);
  if (s != TARVIK_OK) {
    if (run.allocator != nullptr) u.caller.give_back(*run.allocator);
    tarvik_sparse_free(u.own);
    return s;
  }
  if (run.allocator != nullptr) {
    *arrays = tarvik_sparse_arrays{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(g.n()),
                                   static_cast<std::int64_t>(entries), u.index_bytes, u.caller.indptr,
                                   u.caller.indices, u.caller.values};
  } else {
    u.own->entries = entries;
    *out = u.own;
  }
  return TARVIK_OK;
}

tarvik_status joined_range(const tarvik_graph &g, std::size_t r0, std::size_t r1, const sparse_query_settings &query,
                           const run_settings &run, const std::int32_t *bounds, std::size_t blocks,
                           tarvik_sparse **out, tarvik_sparse_arrays *arrays, std::size_t &ran) noexcept {
  scratch<tarvik_sparse *> results(blocks, true);
  if (!results.ok()) return TARVIK_OUT_OF_MEMORY;
  sparse_context c{&g, cuts_of(query), bounds, results.data()};
  tarvik_status s = run_blocks(run, blocks, {sparse_block, &c}, &ran);
  // Rows cut to their top k, or to the graph's own edges (which follow
  // the rows of an asymmetric graph), joined with their transpose; the
  // full result's rows and their threshold are symmetric already.
  if (s == TARVIK_OK && query.symmetric && (query.top_k >= 0 || query.edges_only)) {
    s = union_range(g, run, bounds, blocks, results.data(), r1 - r0, query.index_bytes, out, arrays);
    for (std::size_t b = 0; b < blocks; ++b) tarvik_sparse_free(results[b]);
    return s;
  }
  std::size_t entries = 0;
  for (std::size_t b = 0; s == TARVIK_OK && b < blocks; ++b) entries += results[b]->entries;
  if (s == TARVIK_OK) {
    s = run.allocator != nullptr
            ? join_arrays(g, run, results.data(), blocks, r1 - r0, entries, query.index_bytes, *arrays)
            : join_result(g, run, results.data(), blocks, r1 - r0, entries, *out);
  }
  for (std::size_t b = 0; b < blocks; ++b) tarvik_sparse_free(results[b]);
  return s;
}

// ---- Rows written at their place --------------------------------------------

// The library's result with room for `bound` entries, its rows placed
// there; null in `out` (and TARVIK_OK) where the heap refuses the room.
tarvik_status placed_result(const tarvik_graph &g, const row_cuts &cuts, const run_settings &run,
                            const std::int32_t *bounds, std::size_t blocks, std::size_t rows, const std::size_t *first,
                            tarvik_sparse *&out, std::size_t &ran, std::size_t &moved, std::size_t &spilled) noexcept {
  const std::size_t bound = first[blocks];
  out = nullptr;
  void *block = heap::allocate(sizeof(tarvik_sparse));
  if (block == nullptr) return TARVIK_OUT_OF_MEMORY;
  auto *r = new (block) tarvik_sparse();
  r->rows = rows;
  r->columns = g.n();
  if (!r->indptr.reset(rows + 1)) {
    tarvik_sparse_free(r);
    return TARVIK_OUT_OF_MEMORY;
  }
  if (!r->indices.reserve(bound > 0 ? bound : 1) || !r->values.reserve(bound > 0 ? bound : 1)) {
    tarvik_sparse_free(r);
    return TARVIK_OK;
  }
  placed_arrays to;
  to.indptr = r->indptr.data();
  to.indices = r->indices.data();
  to.values = r->values.data();
  to.capacity = bound;
  const tarvik_status s = place_rows(g, bounds, blocks, cuts, run, first, to, r->entries, &ran, &moved, &spilled);
  if (s != TARVIK_OK) {
    tarvik_sparse_free(r);
    return s;
  }
  r->indices.trim(r->entries);
  r->values.trim(r->entries);
  out = r;
  return TARVIK_OK;
}

// The library's result copied into the caller's arrays on the call's
// threads, piece by piece, each piece's pages given back once copied, so
// that the two are held at once only for the pieces being copied. The
// flags are looked at before each piece.
template <class Pointer, class Index>
struct copy_job {
  const tarvik_sparse *r;
  std::size_t pieces;
  Pointer *indptr;
  Index *indices;
  double *values;

  static tarvik_status copy(void *context, std::size_t, std::size_t piece, const cancel_check &) noexcept {
    auto &j = *static_cast<copy_job *>(context);
    const tarvik_sparse &r = *j.r;
    const std::size_t p0 = range_start(r.rows, j.pieces, piece), p1 = range_start(r.rows, j.pieces, piece + 1);
    for (std::size_t i = p0; i < p1; ++i) j.indptr[i + 1] = static_cast<Pointer>(r.indptr[i + 1]);
    const auto e0 = static_cast<std::size_t>(r.indptr[p0]), e1 = static_cast<std::size_t>(r.indptr[p1]);
    copy_indices(j.indices + e0, r.indices.data() + e0, e1 - e0);
    if (e1 > e0) std::memcpy(j.values + e0, r.values.data() + e0, (e1 - e0) * sizeof(double));
    give_back_entries(r, e0, e1);
    return TARVIK_OK;
  }
};

template <class Pointer, class Index>
tarvik_status copy_out(const run_settings &run, const tarvik_sparse &r, Pointer *indptr, Index *indices,
                       double *values) noexcept {
  // Pieces of about 2^17 entries (1.5 MiB), at least 4 per thread.
  std::size_t pieces = r.entries >> 17;
  if (pieces < 4 * run.workers) pieces = 4 * run.workers;
  if (pieces > r.rows) pieces = r.rows > 0 ? r.rows : 1;
  indptr[0] = 0;
  copy_job<Pointer, Index> job{&r, pieces, indptr, indices, values};
  return run_blocks(run, pieces, {copy_job<Pointer, Index>::copy, &job});
}

tarvik_status copied_arrays(const tarvik_graph &g, const run_settings &run, const tarvik_sparse &r,
                            std::int32_t index_bytes, tarvik_sparse_arrays &arrays) noexcept {
  const tarvik_status width = result_index_bytes(r.entries, index_bytes, index_bytes);
  if (width != TARVIK_OK) return width;
  caller_arrays c;
  tarvik_status s = c.take(*run.allocator, r.rows, r.entries, index_bytes);
  if (s != TARVIK_OK) return s;
  s = index_bytes == 4
          ? copy_out(run, r, static_cast<std::int32_t *>(c.indptr), static_cast<std::int32_t *>(c.indices), c.values)
          : copy_out(run, r, static_cast<std::int64_t *>(c.indptr), static_cast<std::int64_t *>(c.indices), c.values);
  if (s != TARVIK_OK) {
    c.give_back(*run.allocator);
    return s;
  }
  arrays = tarvik_sparse_arrays{static_cast<std::int64_t>(r.rows), static_cast<std::int64_t>(g.n()),
                                static_cast<std::int64_t>(r.entries), index_bytes, c.indptr, c.indices, c.values};
  return TARVIK_OK;
}

// The width the caller's arrays take before the rows are counted, from the
// bound on their entries; 0 where only the entries themselves can tell.
std::int32_t width_at_bound(std::size_t bound, std::int32_t requested) noexcept {
  if (requested == 8) return 8;
  return bound <= INT32_MAX ? 4 : 0;
}

// Rows straight into the caller's arrays at the bound; `placed` false (and
// TARVIK_OK) where the allocator refused the bound.
tarvik_status placed_arrays_at_bound(const tarvik_graph &g, const row_cuts &cuts, const run_settings &run,
                                     const std::int32_t *bounds, std::size_t blocks, std::size_t rows,
                                     const std::size_t *first, std::int32_t width, tarvik_sparse_arrays &arrays,
                                     bool &placed, std::size_t &ran, std::size_t &moved,
                                     std::size_t &spilled) noexcept {
  const std::size_t bound = first[blocks];
  placed = false;
  caller_arrays c;
  const tarvik_status taken = c.take(*run.allocator, rows, bound, width);
  if (taken == TARVIK_OUT_OF_MEMORY) return TARVIK_OK;
  if (taken != TARVIK_OK) return taken;
  placed_arrays to;
  to.indptr = c.indptr;
  to.pointer_bytes = width;
  to.indices = c.indices;
  to.index_bytes = width;
  to.values = c.values;
  to.capacity = bound;
  std::size_t entries = 0;
  const tarvik_status s = place_rows(g, bounds, blocks, cuts, run, first, to, entries, &ran, &moved, &spilled);
  if (s != TARVIK_OK) {
    c.give_back(*run.allocator);
    return s;
  }
  placed = true;
  arrays = tarvik_sparse_arrays{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(g.n()),
                                static_cast<std::int64_t>(entries), width, c.indptr, c.indices, c.values};
  return TARVIK_OK;
}

}  // namespace

tarvik_status sparse_range(const tarvik_graph &g, std::size_t r0, std::size_t r1,
                           const sparse_query_settings &query, const run_settings &run, tarvik_sparse **out,
                           tarvik_sparse_arrays *arrays, whole_call_report *report) noexcept {
  if (query.symmetric && (r0 != 0 || r1 != g.n())) return TARVIK_BAD_ARGUMENT;  // whole graphs only
  const std::size_t blocks = plan::plan_sparse_blocks(g, r1 - r0, run.workers);
  scratch<std::int32_t> bounds(blocks + 1);
  if (!bounds.ok()) return TARVIK_OUT_OF_MEMORY;
  tarvik_status s = partition_range(g, r0, r1, blocks, bounds.data());
  if (s != TARVIK_OK) return s;
  std::size_t ran = 0, moved = 0, spilled = 0;
  const row_cuts cuts = cuts_of(query);
  const bool union_formed = query.symmetric && (query.top_k >= 0 || query.edges_only);
  scratch<std::size_t> first(blocks + 1);
  if (!first.ok()) return TARVIK_OUT_OF_MEMORY;
  if (!union_formed && block_room(g, bounds.data(), blocks, cuts, first.data())) {
    const std::size_t rows = r1 - r0, bound = first[blocks];
    const std::int32_t width = width_at_bound(bound, query.index_bytes);
    bool placed = false;
    if (run.allocator != nullptr && query.allocate_bound && width != 0) {
      s = placed_arrays_at_bound(g, cuts, run, bounds.data(), blocks, rows, first.data(), width, *arrays, placed,
                                 ran, moved, spilled);
    }
    const bool at_bound = placed;
    if (s == TARVIK_OK && !placed) {
      tarvik_sparse *r = nullptr;
      s = placed_result(g, cuts, run, bounds.data(), blocks, rows, first.data(), r, ran, moved, spilled);
      if (s == TARVIK_OK && r != nullptr) {
        placed = true;
        if (run.allocator == nullptr) {
          *out = r;
        } else {
          s = copied_arrays(g, run, *r, query.index_bytes, *arrays);
          tarvik_sparse_free(r);
        }
      }
    }
    if (s != TARVIK_OK || placed) {
      if (report != nullptr) *report = {ran, blocks, 0, placed, placed && at_bound, moved, spilled};
      return s;
    }
  }
  s = joined_range(g, r0, r1, query, run, bounds.data(), blocks, out, arrays, ran);
  if (report != nullptr) *report = {ran, blocks, 0};
  return s;
}

}  // namespace tarvik::graph
