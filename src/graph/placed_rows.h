// The rows of a range written once, at their place in one CSR, on the
// call's threads: for a handle with lists, whose entries have a bound
// (entry_bound()) that the arrays are given room for before any row is
// counted. Arguments already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "graph.h"
#include "sparse_cuts.h"

namespace tarvik::graph {

// Where the rows go: indptr (the range's rows + 1) with offsets of
// pointer_bytes (4 or 8), and room for `capacity` entries: indices of
// index_bytes (4 or 8) and values.
struct placed_arrays {
  void *indptr = nullptr;
  std::int32_t pointer_bytes = 8;
  void *indices = nullptr;
  std::int32_t index_bytes = 4;
  double *values = nullptr;
  std::size_t capacity = 0;
};

// Rows [bounds[0], bounds[blocks]) of the query, block b being rows
// [bounds[b], bounds[b + 1]), into `to` as local rows from 0; `entries`
// receives how many were written, `threads` the threads that ran and
// `parked` the blocks that finished before their start was known. The
// status of the blocks (TARVIK_CANCELLED, TARVIK_OUT_OF_MEMORY); on failure
// the arrays' content is unspecified.
tarvik_status place_rows(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                         const run_settings &run, const placed_arrays &to, std::size_t &entries,
                         std::size_t *threads, std::size_t *parked = nullptr) noexcept;

}  // namespace tarvik::graph
