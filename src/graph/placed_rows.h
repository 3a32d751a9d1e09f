// The rows of a range written once, at their place in one CSR, on the
// call's threads: for a handle with lists, whose blocks' entries have
// bounds (block_room()) that the arrays are given room for before any row
// is counted. Arguments already checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// `count` column indices from a result's int32 ones into an array of
// Index (int32 or int64).
template <class Index>
void copy_indices(Index *to, const std::int32_t *from, std::size_t count) noexcept {
  if constexpr (sizeof(Index) == sizeof(std::int32_t)) {
    if (count > 0) std::memcpy(to, from, count * sizeof(Index));
  } else {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
  }
}

// The room of each block of the query's rows, block b being rows
// [bounds[b], bounds[b + 1]): first[b] is the sum of the bounds on the
// entries of the blocks before b, and first[blocks] the room of them all.
// A row has at most one entry per off-diagonal increment of its counting
// (its work less its degree: p is counted once per member), at most n - 1,
// with own edges one per member, and with top_k at most k. False where
// the handle has none (a dense handle).
bool block_room(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                std::size_t *first) noexcept;

// Rows [bounds[0], bounds[blocks]) of the query into `to` as local rows
// from 0, with first[] from block_room() (to.capacity at least
// first[blocks]); `entries` receives how many were written, `threads` the
// threads that ran, `moved` the blocks written first elsewhere and moved
// to their place after, and `spilled` those of them written into a result
// of their own. The status of the blocks
// (TARVIK_CANCELLED, TARVIK_OUT_OF_MEMORY); on failure the arrays' content
// is unspecified.
tarvik_status place_rows(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                         const run_settings &run, const std::size_t *first, const placed_arrays &to,
                         std::size_t &entries, std::size_t *threads, std::size_t *moved = nullptr,
                         std::size_t *spilled = nullptr) noexcept;

}  // namespace tarvik::graph
