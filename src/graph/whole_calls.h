// The whole calls: a handle built, the whole matrix written and the sparse
// rows of a range answered, each on the threads of one call (engine.h);
// arguments already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "graph.h"
#include "queries.h"

namespace tarvik::graph {

// Consecutive ranges of `count` items in `ranges` ranges: range k's first.
inline std::size_t range_start(std::size_t count, std::size_t ranges, std::size_t k) noexcept {
  return count * k / ranges;
}

// A sparse query, its fields read from the caller's struct as far as its
// size reaches, the rest at their defaults.
struct sparse_query_settings {
  std::int32_t index_bytes = 0;
  std::int64_t top_k = -1;
  const double *min_value = nullptr;
  const std::int32_t *tie_key = nullptr;
  bool edges_only = false;
  bool symmetric = false;
  bool allocate_bound = false;
};
// TARVIK_BAD_ARGUMENT for a size below the first fields, an index width
// other than 0, 4 or 8, a NaN threshold, a misaligned threshold or tie key,
// or edges_only, symmetric or allocate_bound other than 0 or 1.
tarvik_status read_query(const tarvik_sparse_query *query, sparse_query_settings &out) noexcept;

// The index width of a result of `entries` entries asked for as
// `requested` (0: 4 where the entries fit int32, else 8; 4 or 8 as asked):
// TARVIK_TOO_LARGE for 4 past INT32_MAX.
tarvik_status result_index_bytes(std::size_t entries, std::int32_t requested, std::int32_t &bytes) noexcept;

// What a whole call did, for tests.
struct whole_call_report {
  std::size_t threads = 0;  // threads that ran the last phase, the caller included
  std::size_t blocks = 0;   // blocks of the last phase
  std::size_t parts = 0;    // a build's builder parts
  bool placed = false;      // sparse rows written at their place (placed_rows.h)
  bool at_bound = false;    // ... in the caller's arrays, asked for at the bound
  std::size_t moved = 0;    // ... blocks written elsewhere, then moved to their place
  std::size_t spilled = 0;  // ... of which written into a result of their own
};

tarvik_status build_dense(const double *m, std::size_t n, const run_settings &run, tarvik_graph *&out,
                          whole_call_report *report = nullptr) noexcept;
tarvik_status build_csr(std::size_t n, const std::int64_t *indptr, const std::int32_t *indices,
                        const double *values, const run_settings &run, tarvik_graph *&out,
                        whole_call_report *report = nullptr) noexcept;
tarvik_status whole_matrix(const tarvik_graph &g, double *m, int buffer, const run_settings &run,
                           whole_call_report *report = nullptr) noexcept;
// Without an allocator the result is `out`; with one, `arrays`.
tarvik_status sparse_range(const tarvik_graph &g, std::size_t r0, std::size_t r1,
                           const sparse_query_settings &query, const run_settings &run, tarvik_sparse **out,
                           tarvik_sparse_arrays *arrays, whole_call_report *report = nullptr) noexcept;

}  // namespace tarvik::graph
