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

// One row's candidates (columns ascending, values > 0) through the cuts,
// appended to a result. Where rows come through whole or by the threshold
// alone, a row is built in the result itself: room() gives the place,
// commit() cuts it.
class row_writer {
 public:
  row_writer(tarvik_sparse &out, const row_cuts &cuts) noexcept : out_(out), cuts_(cuts) {}

  bool allocate(std::size_t n) noexcept {
    return select_.configure(cuts_.top_k, cuts_.min_value, cuts_.tie_key, n);
  }

  // Whether rows are built in place (no top k to select).
  bool in_place() const noexcept { return cuts_.top_k < 0; }

  // Room for up to `count` entries of the next row, past the last; false
  // if refused.
  bool room(std::size_t count, std::int32_t *&cols, double *&values) noexcept {
    const std::size_t at = out_.entries;
    if (!reserve(at + count)) return false;
    cols = out_.indices.data() + at;
    values = out_.values.data() + at;
    return true;
  }

  // The row built in room(): `count` candidates, through the threshold.
  void commit(std::size_t row, std::size_t count) noexcept {
    const std::size_t at = out_.entries;
    if (!select_.keeps_all()) count = select_.cut(out_.indices.data() + at, out_.values.data() + at, count);
    out_.entries = at + count;
    out_.indptr[row + 1] = static_cast<std::int64_t>(out_.entries);
  }

  // A row built elsewhere (cols and values are cut in place).
  bool emit(std::size_t row, std::int32_t *cols, double *values, std::size_t count) noexcept {
    count = select_.cut(cols, values, count);
    const std::size_t at = out_.entries;
    if (!reserve(at + count)) return false;
    std::memcpy(out_.indices.data() + at, cols, count * sizeof(std::int32_t));
    std::memcpy(out_.values.data() + at, values, count * sizeof(double));
    out_.entries = at + count;
    out_.indptr[row + 1] = static_cast<std::int64_t>(out_.entries);
    return true;
  }

 private:
  bool reserve(std::size_t need) noexcept { return out_.indices.reserve(need) && out_.values.reserve(need); }

  tarvik_sparse &out_;
  row_cuts cuts_;
  row_select select_;
};

// The graph's own edges of rows [r0, r1) of a handle with lists: for each
// p, every q in N(p) but p, ascending, scored as the full result scores it.
tarvik_status own_edges_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                                   const cancel_check &cancel) noexcept;

}  // namespace tarvik::graph
