// The forms of a sparse query beyond the rows themselves: which pairs are
// scored (every pair that shares a neighbour, or the graph's own edges),
// and the cuts of each row (threshold, then top k with an optional tie
// key). Arguments already checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cancel.h"
#include "graph.h"
#include "queries.h"
#include "row_select.h"

namespace tarvik::graph {

struct row_cuts {
  std::int64_t top_k = -1;                // negative: no limit
  const double *min_value = nullptr;      // null: no threshold
  const std::int32_t *tie_key = nullptr;  // null: the column; else n keys
  bool edges_only = false;                // only (p, q) with q in N(p), q != p
};

// Rows [r0, r1) of the query, as one result.
tarvik_status sparse_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, const row_cuts &cuts,
                          tarvik_sparse *&out, sparse_rows_report *report = nullptr,
                          const cancel_check &cancel = {}) noexcept;

// A bound on the entries of rows [r0, r1) of a handle with lists: a row
// has at most n - 1, top_k with top k, and at most one per increment of
// its counting (its work), or with own edges one per member. False where
// the handle has none (a dense handle).
bool entry_bound(const tarvik_graph &g, std::size_t r0, std::size_t r1, const row_cuts &cuts,
                 std::size_t &bound) noexcept;

// Where the rows of a staging result go while they are written: every
// sparse_check_rows rows, and after any row that leaves drain_entries or
// more in the staging, `move` is called with the rows written so far, and
// may take those written since its last move (setting the staging's
// entries back to 0; the staging's indptr then counts from there). Moved
// that often, a staging of long rows stays within the core's cache, so
// that the rows reach memory once, at their place.
inline constexpr std::size_t drain_entries = std::size_t{1} << 15;

struct row_drain {
  void (*move)(void *context, tarvik_sparse &staging, std::size_t rows) noexcept = nullptr;
  void *context = nullptr;
};

// One row's candidates (columns ascending, values > 0) through the cuts,
// appended to a result. Where rows come through whole or by the threshold
// alone, a row is built in the result itself: room() gives the place,
// commit() cuts it.
class row_writer {
 public:
  row_writer(tarvik_sparse &out, const row_cuts &cuts, row_drain drain = {}) noexcept
      : out_(&out), cuts_(cuts), drain_(drain) {}

  bool allocate(std::size_t n) noexcept {
    return select_.configure(cuts_.top_k, cuts_.min_value, cuts_.tie_key, n);
  }

  // The next rows go to the start of `out`'s arrays, through `drain`.
  void restart(tarvik_sparse &out, row_drain drain) noexcept {
    out_ = &out;
    drain_ = drain;
    until_drain_ = sparse_check_rows;
  }

  // Whether rows are built in place (no top k to select).
  bool in_place() const noexcept { return cuts_.top_k < 0; }

  // Room for up to `count` entries of the next row, past the last; false
  // if refused.
  bool room(std::size_t count, std::int32_t *&cols, double *&values) noexcept {
    const std::size_t at = out_->entries;
    if (!reserve(at + count)) return false;
    cols = out_->indices.data() + at;
    values = out_->values.data() + at;
    return true;
  }

  // The row built in room(): `count` candidates, through the threshold.
  void commit(std::size_t row, std::size_t count) noexcept {
    const std::size_t at = out_->entries;
    if (!select_.keeps_all()) count = select_.cut(out_->indices.data() + at, out_->values.data() + at, count);
    finish_row(row, at + count);
  }

  // A row built elsewhere (cols and values are cut in place).
  bool emit(std::size_t row, std::int32_t *cols, double *values, std::size_t count) noexcept {
    count = select_.cut(cols, values, count);
    const std::size_t at = out_->entries;
    if (!reserve(at + count)) return false;
    std::memcpy(out_->indices.data() + at, cols, count * sizeof(std::int32_t));
    std::memcpy(out_->values.data() + at, values, count * sizeof(double));
    finish_row(row, at + count);
    return true;
  }

 private:
  bool reserve(std::size_t need) noexcept { return out_->indices.reserve(need) && out_->values.reserve(need); }

  void finish_row(std::size_t row, std::size_t entries) noexcept {
    out_->entries = entries;
    out_->indptr[row + 1] = static_cast<std::int64_t>(entries);
    if (drain_.move != nullptr && (--until_drain_ == 0 || entries >= drain_entries)) {
      until_drain_ = sparse_check_rows;
      drain_.move(drain_.context, *out_, row + 1);
    }
  }

  tarvik_sparse *out_;
  row_cuts cuts_;
  row_drain drain_;
  std::size_t until_drain_ = sparse_check_rows;
  row_select select_;
};

// The scratch of rows counted from lists, O(n), kept by a thread from block
// to block: the counts and bits are left zero after every row.
struct list_scratch {
  scratch<std::int32_t> touched, shared, degree;
  scratch<std::uint64_t> bits, summary;
  scratch<double> values;
  scratch<std::uint16_t> narrow_counts;  // where no degree passes 65535
  scratch<std::int32_t> wide_counts;     // elsewhere
  bool allocate(const tarvik_graph &g) noexcept;
};

// Rows [r0, r1) through `writer` into its result (whose indptr holds the
// rows), of the form the cuts ask for; `lists` (null: the call's own) for a
// handle with lists.
tarvik_status write_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, bool edges_only, row_writer &writer,
                         list_scratch *lists, sparse_rows_report *report, const cancel_check &cancel) noexcept;

// The graph's own edges of rows [r0, r1) of a handle with lists: for each
// p, every q in N(p) but p, ascending, scored as the full result scores it.
tarvik_status own_edges_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                                   const cancel_check &cancel) noexcept;

}  // namespace tarvik::graph
