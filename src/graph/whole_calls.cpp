// The whole calls that build a handle and write the whole matrix. Each is a
// sequence of phases, each phase its blocks on the call's threads:
//   build: the builder's parts read, then linked, then finished here;
//   matrix: pieces of the whole matrix (a row block of tiles, or 64 rows of
//     lists), balanced by work, grouped into blocks.
// The flags are looked at between pieces and parts. The sparse rows of a
// range are in sparse_range.cpp.
#include "whole_calls.h"

#include <new>

#include "heap.h"
#include "kernels/dense_similarity.h"
#include "kernels/similarity.h"
#include "kernels/sparse_similarity.h"
#include "plan.h"

namespace tarvik::graph {
namespace {

// ---- Building --------------------------------------------------------------

enum class build_phase { read, sum, link };

// Shared by every block of a phase. The phase is changed only between calls of run_blocks, so all
// blocks of one run do the same work.
struct build_context {
  tarvik_graph_builder *builder;
  std::size_t blocks;
  build_phase phase;
};

// Runs one block of the current phase: its consecutive parts in order, stopping at the first
// failure. The worker number matters to reading alone; summing and linking go by part.
tarvik_status build_block(void *context, std::size_t worker, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<build_context *>(context);
  const std::size_t parts = c.builder->parts;
  // The end of a block is the start of the next, so each part falls in exactly one block. 10 parts
  // in 4 blocks start at 0, 2, 5 and 7; with 3 parts in 4 blocks the first block is empty and
  // returns TARVIK_OK.
  for (std::size_t part = range_start(parts, c.blocks, block); part < range_start(parts, c.blocks, block + 1);
       ++part) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    const tarvik_status s = c.phase == build_phase::read  ? read_part(*c.builder, part, cancel, worker)
                            : c.phase == build_phase::sum ? sum_counts(*c.builder, part, cancel)
                                                          : link_part(*c.builder, part, cancel);
    if (s != TARVIK_OK) return s;
  }
  return TARVIK_OK;
}

// Takes over `b` and frees it on success and failure alike, so a caller must not touch it
// afterwards. Each phase starts only if the one before succeeded, and `threads` is overwritten by
// each, which leaves the last phase's figure for the report.
tarvik_status build(tarvik_graph_builder *b, const run_settings &run, tarvik_graph *&out,
                    whole_call_report *report) noexcept {
  const std::size_t blocks =
      plan::build_blocks(b->n, b->parts, b->from == tarvik_graph_builder::source::csr, run.workers);
  // One worker reads every part on the calling thread; several count the
  // in-degrees each on their own where that is affordable, summed after.
  b->one_reader = run.workers == 1;
  // Decided before reading starts, for no more threads than there are blocks to hand out; the
  // answer also decides whether the sum phase runs.
  const bool counts_per_thread = thread_counts(*b, run.workers < blocks ? run.workers : blocks);
  build_context context{b, blocks, build_phase::read};
  std::size_t threads = 0;
  tarvik_status s = run_blocks(run, blocks, {build_block, &context}, &threads);
  if (s == TARVIK_OK && counts_per_thread) {
    context.phase = build_phase::sum;
    s = run_blocks(run, blocks, {build_block, &context}, &threads);
  }
  if (s == TARVIK_OK && link_needed(*b)) {
    context.phase = build_phase::link;
    s = run_blocks(run, blocks, {build_block, &context}, &threads);
  }
  // The blocks look at the flag before each part, so one raised during the last part would go
  // unnoticed without this look. finish is given no cancel check, making this the last chance to
  // stop.
  if (s == TARVIK_OK && run.cancel != nullptr && __atomic_load_n(run.cancel, __ATOMIC_RELAXED) != 0) {
    s = TARVIK_CANCELLED;
  }
  if (s == TARVIK_OK) s = finish(*b, out);
  // Written on failure too, and before the builder is freed, since it reads b->parts.
  if (report != nullptr) *report = {threads, blocks, b->parts};
  tarvik_graph_builder_free(b);
  return s;
}

}  // namespace

tarvik_status build_dense(const double *m, std::size_t n, const run_settings &run, tarvik_graph *&out,
                          whole_call_report *report) noexcept {
  tarvik_graph_builder *b = nullptr;
  // A failure here returns without entering build, so `out` and `report` are not written.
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

// Read by all threads at once. Exactly one of `dense` and `sparse` is set, by the kind of graph,
// and `bounds` stays null for a dense one.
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
  for (std::size_t piece = range_start(c.pieces, c.blocks, block);
       piece < range_start(c.pieces, c.blocks, block + 1); ++piece) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    // Each thread works in the workspace of its own worker number, so no two share scratch. The
    // cancel check goes down into the piece, and a false result is reported as a cancellation.
    if (!write_part(*c.g, c.m, piece, c.pieces, c.bounds, c.dense != nullptr ? &c.dense[worker] : nullptr,
                    c.sparse != nullptr ? &c.sparse[worker] : nullptr, c.scatter, &cancel)) {
      return TARVIK_CANCELLED;
    }
  }
  return TARVIK_OK;
}
}  // namespace

// Plans the split, prepares one workspace per thread, then runs the blocks. Failures are carried
// in `s` instead of returned, so that the release at the end is always reached.
tarvik_status whole_matrix(const tarvik_graph &g, double *m, int buffer, const run_settings &run,
                           whole_call_report *report) noexcept {
  const std::size_t n = g.n();
  // An empty graph succeeds with `m` untouched and the report left as the caller had it.
  if (n == 0) return TARVIK_OK;
  const plan::split split = plan::plan_matrix(g, run.workers);
  // No more threads than blocks can be busy: 8 workers and 3 blocks need 3 workspaces. Worker
  // numbers index these arrays and must stay below this count.
  const std::size_t threads = run.workers < split.blocks ? run.workers : split.blocks;
  matrix_context c{&g, m, scatter_for(g, m, buffer), split.pieces, split.blocks, nullptr, nullptr, nullptr};
  scratch<std::int32_t> bounds;
  tarvik_status s = TARVIK_OK;
  if (g.dense) {
    c.dense = make_array<kernels::dense_workspace>(threads);
    // Ends at the first workspace that fails, or at once if the array itself was refused, which is
    // turned into a status below.
    for (std::size_t i = 0; c.dense != nullptr && i < threads && s == TARVIK_OK; ++i) {
      if (!c.dense[i].allocate()) s = TARVIK_OUT_OF_MEMORY;
    }
    if (c.dense == nullptr) s = TARVIK_OUT_OF_MEMORY;
  } else {
    // One more bound than pieces, as piece k ends where piece k + 1 begins.
    if (!bounds.reset(split.pieces + 1)) s = TARVIK_OUT_OF_MEMORY;
    if (s == TARVIK_OK) s = partition(g, split.pieces, bounds.data());
    // Borrowed from the local `bounds`, which outlives the run of the blocks.
    c.bounds = bounds.data();
    c.sparse = make_array<kernels::sparse_workspace>(threads);
    for (std::size_t i = 0; c.sparse != nullptr && i < threads && s == TARVIK_OK; ++i) {
      if (!c.sparse[i].allocate(g.sets, g.reverse, g.in_degree.data(), *g.isa)) s = TARVIK_OUT_OF_MEMORY;
    }
    if (c.sparse == nullptr) s = TARVIK_OUT_OF_MEMORY;
  }
  std::size_t ran = 0;
  if (s == TARVIK_OK) s = run_blocks(run, split.blocks, {matrix_block, &c}, &ran);
  // If the preparation failed, no block ran and the report shows 0 threads.
  if (report != nullptr) *report = {ran, split.blocks, 0};
  // Takes the same count the array was made with, including workspaces never allocated after a
  // failure. The array of the other kind is still null here.
  release_array(c.dense, threads);
  release_array(c.sparse, threads);
  return s;
}

}  // namespace tarvik::graph
