// The graph handle and its builder. A handle holds what one similarity call
// builds for itself, kept: the neighbour sets (ascending lists, and bit rows
// where counting them pays), their transpose, in-degrees and the counting
// work of each row. Once finished it is never written again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cancel.h"
#include "kernels/dense_similarity.h"
#include "kernels/isa/instruction_set.h"
#include "kernels/neighbour_sets.h"
#include "kernels/similarity.h"
#include "plan.h"
#include "scratch.h"
#include "tarvik_graph.h"

struct tarvik_graph {
  const tarvik::kernels::isa_descriptor *isa = nullptr;
  tarvik::kernels::neighbour_sets sets;     // lists unless dense-only; bits when dense
  tarvik::kernels::reverse_sets reverse;    // with the lists
  bool dense = false;                       // counted by bit rows
  // The column sums' slab, built once where a dense handle counts by them
  // (and the heap grants it; else each write counts as it can).
  tarvik::kernels::column_slab slab;
  // work_prefix[p] = the counting work of rows [0, p): n + 1 entries.
  tarvik::scratch<std::int64_t> work_prefix;  // empty for a dense-only handle
  tarvik::scratch<std::int32_t> in_degree;     // with the lists
  // With the lists, where no degree passes 65535: the degrees in 16 bits.
  tarvik::scratch<std::uint16_t> narrow_degree;
  // Built from a dense matrix: its address (compared, never read again) and
  // per row whether every entry not above zero was +0.0 to the bit, so that
  // a write over that matrix, unchanged, may leave those entries alone.
  const double *source = nullptr;
  tarvik::scratch<std::uint8_t> plain_rows;
  // How the planner chose to count, and why.
  tarvik::plan::choice plan;
  bool slab_by_parts = false;                 // the slab was filled by linking
  bool lists_by_parts = false;                // a dense builder's lists were made by linking
  bool lists_as_read = false;                 // CSR linked by parts: the rows as read, not copied
  bool has_lists() const noexcept { return sets.has_lists(); }

  std::size_t n() const noexcept { return sets.n; }
};

struct tarvik_graph_builder {
  enum class source { dense, csr };
  source from = source::dense;
  std::size_t n = 0;
  std::size_t parts = 1;
  // Whether the parts are read one after another on one thread (a whole
  // call on one worker), never at once.
  bool one_reader = false;
  // CSR read by the threads of a whole call: each thread's own in-degree
  // counts (n each, cleared by the thread before its first part), summed
  // into in_degree by column ranges once every part is read, with each
  // part's columns' total; empty when counted by atomic increments.
  tarvik::scratch<std::int32_t> thread_counts;
  tarvik::scratch<std::uint8_t> thread_counted;  // per thread: counts cleared
  std::size_t count_threads = 0;
  // ... except for a part whose members span at most span_width columns
  // (n / threads + 1): it counts into a span of its own, from its least
  // member, at span_counts[part * span_width] (part_spanned: 1), so that
  // a graph whose rows meet nearby columns clears and touches only those.
  tarvik::scratch<std::int32_t> span_counts;
  tarvik::scratch<std::uint8_t> part_spanned;
  std::size_t span_width = 0;
  tarvik::scratch<std::int64_t> column_total;  // per part
  // The instruction set of reading and of the handle's queries: the best
  // one, unless a test sets another before the first part is read.
  const tarvik::kernels::isa_descriptor *isa = nullptr;

  const double *m = nullptr;          // dense
  const std::int64_t *indptr = nullptr;  // CSR
  const std::int32_t *indices = nullptr;
  const double *values = nullptr;

  tarvik::scratch<std::int32_t> bounds;   // parts + 1 row bounds
  tarvik::scratch<std::int32_t> status;   // per part: -1 unread, else a tarvik_status
  tarvik::scratch<std::uint8_t> linked;   // per part: 1 once linked
  bool finished = false;
  // CSR: the in-degrees, counted as parts are read; and, when the parts
  // are linked, each part's entries and work, the compact lists (offsets
  // and members), the transpose and each row's work.
  tarvik::scratch<std::int32_t> in_degree;
  tarvik::scratch<std::int64_t> part_entries;
  tarvik::scratch<std::int64_t> part_work;
  tarvik::scratch<std::size_t> offsets;
  tarvik::scratch<std::int32_t> members;
  tarvik::kernels::reverse_sets reverse;
  tarvik::scratch<std::int64_t> row_work;
  // When linking by parts: each row's least and greatest member, so that a
  // part's transpose skips the rows with none in its columns, and the same
  // over each part's rows, so that it skips whole parts.
  tarvik::scratch<std::int32_t> row_first, row_last;
  tarvik::scratch<std::int32_t> part_first, part_last;
  // Per part, once read: whether each of its rows kept every stored entry
  // and added its diagonal, so that its rows lie where the compact lists
  // put them (a part that is not leaves the lists to be copied).
  tarvik::scratch<std::uint8_t> part_compact;
  // Linking by parts: the degrees in 16 bits, filled by each part for its
  // rows, and per part whether its degrees fit (room refused: finishing
  // makes them).
  tarvik::scratch<std::uint16_t> narrow_degree;
  tarvik::scratch<std::uint8_t> part_narrow;
  // Dense: the bit rows, filled part by part. CSR: row p's members at
  // members[indptr[p] + p ..], compacted when finished.
  tarvik::kernels::neighbour_sets sets;
  // Dense: the room of a column sums' slab (untouched until filled), and
  // per part whether linking filled its column blocks.
  tarvik::kernels::column_slab slab;
  tarvik::scratch<std::uint8_t> slab_filled;
  // Dense: room for the lists (untouched until filled), as many members as
  // lists are ever kept for, and per part whether linking filled its rows.
  tarvik::scratch<std::int32_t> dense_lists;
  tarvik::scratch<std::uint8_t> lists_filled;
  // Dense: per row, whether it held only +0.0 where not above zero.
  tarvik::scratch<std::uint8_t> plain_rows;
};

namespace tarvik::graph {

// The builders' steps behind the C functions; arguments already checked.
tarvik_status make_dense_builder(const double *m, std::size_t n, std::size_t parts,
                                 tarvik_graph_builder *&out) noexcept;
tarvik_status make_csr_builder(std::size_t n, const std::int64_t *indptr, const std::int32_t *indices,
                               const double *values, std::size_t parts, tarvik_graph_builder *&out) noexcept;
// TARVIK_CANCELLED when `cancel` is raised (looked at every
// sparse_check_rows rows of CSR); the builder is then only to be freed.
// `thread`: the reading thread's number in a whole call that gave the
// builder counts per thread (thread_counts()), else SIZE_MAX.
tarvik_status read_part(tarvik_graph_builder &builder, std::size_t part, const cancel_check &cancel = {},
                        std::size_t thread = SIZE_MAX) noexcept;
// A whole call's CSR build on `threads` threads: room for each thread's
// own in-degree counts, where it costs no more than the members' own
// array (false: refused, or too large; atomic increments then count).
bool thread_counts(tarvik_graph_builder &builder, std::size_t threads) noexcept;
// Once every part is read with counts per thread: the in-degrees of part
// `part`'s columns summed from them. Before linking.
tarvik_status sum_counts(tarvik_graph_builder &builder, std::size_t part, const cancel_check &cancel = {}) noexcept;
tarvik_status link_part(tarvik_graph_builder &builder, std::size_t part, const cancel_check &cancel = {}) noexcept;
// Whether linking the parts (once all are read) does anything that
// finishing would not do as well: false for one part, and for a dense
// matrix counted by bit rows with no slab of column sums to fill.
bool link_needed(const tarvik_graph_builder &builder) noexcept;
// The way of counting is chosen by cost unless `requested` names one (for
// tests: every way gives the same bits).
tarvik_status finish(tarvik_graph_builder &builder, tarvik_graph *&out,
                     kernels::strategy requested = kernels::strategy::automatic) noexcept;

// Whether matrices of order n have a size that fits size_t.
bool matrix_fits(std::size_t n) noexcept;

}  // namespace tarvik::graph
