// The whole calls. Each is a sequence of phases, each phase its blocks on
// the call's threads:
//   build: the builder's parts read, then linked, then finished here;
//   matrix: pieces of the whole matrix (a row block of tiles, or 64 rows of
//     lists), balanced by work, grouped into blocks;
//   sparse rows: blocks of rows balanced by work, each a result of its own,
//     then joined into one, block by block, each freed once copied.
// The flags are looked at between pieces and parts, and inside a block of
// sparse rows every 4,096 rows.
#include "whole_calls.h"

#include <cmath>
#include <cstring>
#include <new>

#include "heap.h"
#include "kernels/dense_similarity.h"
#include "kernels/similarity.h"
#include "kernels/sparse_similarity.h"
#include "plan.h"
#include "sparse_cuts.h"
#include "symmetric_rows.h"

namespace tarvik::graph {
namespace {

// Consecutive ranges of `count` items in `blocks` blocks: block b's first.
std::size_t block_start(std::size_t count, std::size_t blocks, std::size_t b) noexcept {
  return count * b / blocks;
}

// ---- Building --------------------------------------------------------------

struct build_context {
  tarvik_graph_builder *builder;
  std::size_t blocks;
  bool link;  // the phase: read, or link
};

tarvik_status build_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<build_context *>(context);
  const std::size_t parts = c.builder->parts;
  for (std::size_t part = block_start(parts, c.blocks, block); part < block_start(parts, c.blocks, block + 1);
       ++part) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    const tarvik_status s = c.link ? link_part(*c.builder, part, cancel) : read_part(*c.builder, part, cancel);
    if (s != TARVIK_OK) return s;
  }
  return TARVIK_OK;
}

tarvik_status build(tarvik_graph_builder *b, const run_settings &run, tarvik_graph *&out,
                    whole_call_report *report) noexcept {
  const std::size_t blocks =
      plan::build_blocks(b->n, b->parts, b->from == tarvik_graph_builder::source::csr, run.workers);
  build_context context{b, blocks, false};
  std::size_t threads = 0;
  tarvik_status s = run_blocks(run, blocks, {build_block, &context}, &threads);
  if (s == TARVIK_OK && link_needed(*b)) {
    context.link = true;
    s = run_blocks(run, blocks, {build_block, &context}, &threads);
  }
  if (s == TARVIK_OK && run.cancel != nullptr && __atomic_load_n(run.cancel, __ATOMIC_RELAXED) != 0) {
    s = TARVIK_CANCELLED;
  }
  if (s == TARVIK_OK) s = finish(*b, out);
  if (report != nullptr) *report = {threads, blocks, b->parts};
  tarvik_graph_builder_free(b);
  return s;
}

}  // namespace

tarvik_status build_dense(const double *m, std::size_t n, const run_settings &run, tarvik_graph *&out,
                          whole_call_report *report) noexcept {
  tarvik_graph_builder *b = nullptr;
  const tarvik_status s = make_dense_builder(m, n, plan::build_parts(n, false, run.workers), b);
  return s != TARVIK_OK ? s : build(b, run, out, report);
}

tarvik_status build_csr(std::size_t n, const std::int64_t *indptr, const std::int32_t *indices,
                        const double *values, const run_settings &run, tarvik_graph *&out,
                        whole_call_report *report) noexcept {
  tarvik_graph_builder *b = nullptr;
  const tarvik_status s = make_csr_builder(n, indptr, indices, values, plan::build_parts(n, true, run.workers), b);
  return s != TARVIK_OK ? s : build(b, run, out, report);
}

// ---- The whole matrix ------------------------------------------------------

namespace {

struct matrix_context {
  const tarvik_graph *g;
  double *m;
  kernels::scatter_rows scatter;
  std::size_t pieces, blocks;
  const std::int32_t *bounds;  // lists: the pieces' rows
  kernels::dense_workspace *dense;   // one per thread
  kernels::sparse_workspace *sparse;
};

tarvik_status matrix_block(void *context, std::size_t worker, std::size_t block,
                           const cancel_check &cancel) noexcept {
  auto &c = *static_cast<matrix_context *>(context);
  for (std::size_t piece = block_start(c.pieces, c.blocks, block);
       piece < block_start(c.pieces, c.blocks, block + 1); ++piece) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    if (!write_part(*c.g, c.m, piece, c.pieces, c.bounds, c.dense != nullptr ? &c.dense[worker] : nullptr,
                    c.sparse != nullptr ? &c.sparse[worker] : nullptr, c.scatter, &cancel)) {
      return TARVIK_CANCELLED;
    }
  }
  return TARVIK_OK;
}
}  // namespace

tarvik_status whole_matrix(const tarvik_graph &g, double *m, int buffer, const run_settings &run,
                           whole_call_report *report) noexcept {
  const std::size_t n = g.n();
  if (n == 0) return TARVIK_OK;
  const plan::split split = plan::plan_matrix(g, run.workers);
  const std::size_t threads = run.workers < split.blocks ? run.workers : split.blocks;
  matrix_context c{&g, m, scatter_for(g, m, buffer), split.pieces, split.blocks, nullptr, nullptr, nullptr};
  scratch<std::int32_t> bounds;
  tarvik_status s = TARVIK_OK;
  if (g.dense) {
    c.dense = make_array<kernels::dense_workspace>(threads);
    for (std::size_t i = 0; c.dense != nullptr && i < threads && s == TARVIK_OK; ++i) {
      if (!c.dense[i].allocate()) s = TARVIK_OUT_OF_MEMORY;
    }
    if (c.dense == nullptr) s = TARVIK_OUT_OF_MEMORY;
  } else {
    if (!bounds.reset(split.pieces + 1)) s = TARVIK_OUT_OF_MEMORY;
    if (s == TARVIK_OK) s = partition(g, split.pieces, bounds.data());
    c.bounds = bounds.data();
    c.sparse = make_array<kernels::sparse_workspace>(threads);
    for (std::size_t i = 0; c.sparse != nullptr && i < threads && s == TARVIK_OK; ++i) {
      if (!c.sparse[i].allocate(g.sets, g.reverse, g.in_degree.data(), *g.isa)) s = TARVIK_OUT_OF_MEMORY;
    }
    if (c.sparse == nullptr) s = TARVIK_OUT_OF_MEMORY;
  }
  std::size_t ran = 0;
  if (s == TARVIK_OK) s = run_blocks(run, split.blocks, {matrix_block, &c}, &ran);
  if (report != nullptr) *report = {ran, split.blocks, 0};
  release_array(c.dense, threads);
  release_array(c.sparse, threads);
  return s;
}

// ---- Sparse rows -----------------------------------------------------------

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
  if (out.index_bytes != 0 && out.index_bytes != 4 && out.index_bytes != 8) return TARVIK_BAD_ARGUMENT;
  if (out.min_value != nullptr && (!aligned(out.min_value) || std::isnan(*out.min_value))) return TARVIK_BAD_ARGUMENT;
  if (!aligned(out.tie_key) || (edges_only != 0 && edges_only != 1) || (symmetric != 0 && symmetric != 1)) {
    return TARVIK_BAD_ARGUMENT;
  }
  out.edges_only = edges_only == 1;
  out.symmetric = symmetric == 1;
  return TARVIK_OK;
}

namespace {

struct sparse_context {
  const tarvik_graph *g;
  const sparse_query_settings *query;
  const std::int32_t *bounds;  // blocks + 1
  tarvik_sparse **results;     // one per block
};

tarvik_status sparse_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<sparse_context *>(context);
  row_cuts cuts;
  cuts.top_k = c.query->top_k;
  cuts.min_value = c.query->min_value;
  cuts.tie_key = c.query->tie_key;
  cuts.edges_only = c.query->edges_only;
  return sparse_rows(*c.g, static_cast<std::size_t>(c.bounds[block]), static_cast<std::size_t>(c.bounds[block + 1]),
                     cuts, c.results[block], nullptr, cancel);
}

template <class Index>
void copy_indices(Index *to, const std::int32_t *from, std::size_t count) noexcept {
  if constexpr (sizeof(Index) == sizeof(std::int32_t)) {
    std::memcpy(to, from, count * sizeof(Index));
  } else {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
  }
}

// The blocks copied into one CSR of the given index type, on the call's
// threads, each block at its place (its first row and entry: `first`, two
// per block) and freed once copied. Not cancelled: it is the last, short
// step of a call whose work is done.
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
    tarvik_sparse_free(r);
    j.results[b] = nullptr;
    return TARVIK_OK;
  }
};

template <class Pointer, class Index>
void join_into(const run_settings &run, tarvik_sparse **results, const std::size_t *first, std::size_t blocks,
               Pointer *indptr, Index *indices, double *values) noexcept {
  indptr[0] = 0;
  join_job<Pointer, Index> job{results, first, indptr, indices, values};
  run_settings uncancelled = run;
  uncancelled.cancel = nullptr;
  run_blocks(uncancelled, blocks, {join_job<Pointer, Index>::copy, &job});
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
  void *block = heap::allocate(sizeof(tarvik_sparse));
  if (block == nullptr) return TARVIK_OUT_OF_MEMORY;
  auto *r = new (block) tarvik_sparse();
  r->rows = rows;
  r->columns = g.n();
  if (!r->indptr.reset(rows + 1) || !r->indices.reserve(entries > 0 ? entries : 1) ||
      !r->values.reserve(entries > 0 ? entries : 1)) {
    tarvik_sparse_free(r);
    return TARVIK_OUT_OF_MEMORY;
  }
  join_into(run, results, first.data(), blocks, r->indptr.data(), r->indices.data(), r->values.data());
  r->entries = entries;
  out = r;
  return TARVIK_OK;
}

tarvik_status join_arrays(const tarvik_graph &g, const run_settings &run, tarvik_sparse **results,
                          std::size_t blocks, std::size_t rows, std::size_t entries, std::int32_t index_bytes,
                          tarvik_sparse_arrays &arrays) noexcept {
  const tarvik_allocator &a = *run.allocator;
  const tarvik_status width = result_index_bytes(entries, index_bytes, index_bytes);
  if (width != TARVIK_OK) return width;
  scratch<std::size_t> first;
  if (!places(results, blocks, first)) return TARVIK_OUT_OF_MEMORY;
  void *indptr = a.alloc(a.user, TARVIK_ARRAY_INDPTR, static_cast<std::int64_t>(rows + 1), index_bytes);
  void *indices = indptr == nullptr ? nullptr
                                    : a.alloc(a.user, TARVIK_ARRAY_INDICES, static_cast<std::int64_t>(entries), index_bytes);
  void *values = indices == nullptr ? nullptr
                                    : a.alloc(a.user, TARVIK_ARRAY_VALUES, static_cast<std::int64_t>(entries), 8);
  const auto fits = [&](void *p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; };
  tarvik_status s = values == nullptr ? TARVIK_OUT_OF_MEMORY : TARVIK_OK;
  if (s == TARVIK_OK && (!fits(indptr, static_cast<std::size_t>(index_bytes)) ||
                         !fits(indices, static_cast<std::size_t>(index_bytes)) || !fits(values, 8))) {
    s = TARVIK_BAD_ARGUMENT;
  }
  if (s != TARVIK_OK) {
    if (values != nullptr) a.free(a.user, TARVIK_ARRAY_VALUES, values);
    if (indices != nullptr) a.free(a.user, TARVIK_ARRAY_INDICES, indices);
    if (indptr != nullptr) a.free(a.user, TARVIK_ARRAY_INDPTR, indptr);
    return s;
  }
  auto *v = static_cast<double *>(values);
  if (index_bytes == 4) {
    join_into(run, results, first.data(), blocks, static_cast<std::int32_t *>(indptr),
              static_cast<std::int32_t *>(indices), v);
  } else {
    join_into(run, results, first.data(), blocks, static_cast<std::int64_t *>(indptr),
              static_cast<std::int64_t *>(indices), v);
  }
  arrays = tarvik_sparse_arrays{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(g.n()),
                                static_cast<std::int64_t>(entries), index_bytes, indptr, indices, v};
  return TARVIK_OK;
}

}  // namespace

tarvik_status sparse_range(const tarvik_graph &g, std::size_t r0, std::size_t r1,
                           const sparse_query_settings &query, const run_settings &run, tarvik_sparse **out,
                           tarvik_sparse_arrays *arrays, whole_call_report *report) noexcept {
  if (query.symmetric && (r0 != 0 || r1 != g.n())) return TARVIK_BAD_ARGUMENT;  // whole graphs only
  const std::size_t blocks = plan::plan_sparse_blocks(g, r1 - r0, run.workers);
  scratch<std::int32_t> bounds(blocks + 1);
  scratch<tarvik_sparse *> results(blocks, true);
  if (!bounds.ok() || !results.ok()) return TARVIK_OUT_OF_MEMORY;
  tarvik_status s = partition_range(g, r0, r1, blocks, bounds.data());
  sparse_context c{&g, &query, bounds.data(), results.data()};
  std::size_t ran = 0;
  if (s == TARVIK_OK) s = run_blocks(run, blocks, {sparse_block, &c}, &ran);
  // Rows cut to their top k, or to the graph's own edges (which follow
  // the rows of an asymmetric graph), joined with their transpose; the
  // full result's rows and their threshold are symmetric already.
  if (s == TARVIK_OK && query.symmetric && (query.top_k >= 0 || query.edges_only)) {
    s = symmetric_union(g, run, bounds.data(), blocks, results.data());
  }
  if (report != nullptr) *report = {ran, blocks, 0};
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

}  // namespace tarvik::graph
