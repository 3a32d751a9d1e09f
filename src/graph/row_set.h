// A row set: the handle of some rows of a graph, built from those rows and
// the rows around them. The rows held are numbered locally in ascending
// global order, so that columns keep their order through the map back; a
// held row's list keeps only the members that some own row lists (the
// in-lists the own rows count with), and its degree is made up by vertices
// of the local graph's own (never a member of an own row's list, so never
// a column of a result). The local graph is an ordinary handle, queried by
// the ordinary sparse rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "graph.h"
#include "scratch.h"
#include "tarvik_graph.h"
#include "whole_calls.h"

struct tarvik_row_set {
  std::size_t n = 0;              // the graph's order
  std::size_t r0 = 0, r1 = 0;     // the own rows, global
  std::size_t first = 0;          // the local id of row r0
  std::size_t held = 0;           // rows held (local ids below it are rows)
  tarvik::scratch<std::int32_t> global;  // local id -> global id, held entries
  tarvik_graph *local = nullptr;  // order held + the padding vertices
  ~tarvik_row_set() { tarvik_graph_free(local); }
};

namespace tarvik::graph {

// Arguments checked as far as the C function can without reading them.
// Built on the calling thread. The local graph counts as the planner
// chooses, unless `requested` names a way (for tests: every way gives the
// same bits).
tarvik_status build_row_set(std::size_t n, std::size_t r0, std::size_t r1, std::size_t count,
                            const std::int32_t *rows, const std::int64_t *indptr, const std::int32_t *indices,
                            const double *values, const run_settings &run, tarvik_row_set *&out,
                            kernels::strategy requested = kernels::strategy::automatic) noexcept;

// Global rows [r0, r1) within the set's own; the query already read.
tarvik_status row_set_sparse(const tarvik_row_set &set, std::size_t r0, std::size_t r1,
                             const sparse_query_settings &query, const run_settings &run, tarvik_sparse **out,
                             tarvik_sparse_arrays *arrays) noexcept;

}  // namespace tarvik::graph
