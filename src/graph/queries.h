// The queries on a finished handle, behind the C functions; arguments
// already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph.h"

struct tarvik_sparse {
  std::size_t rows = 0, columns = 0, entries = 0;
  tarvik::scratch<std::int64_t> indptr;  // rows + 1
  tarvik::scratch<std::int32_t> indices;  // capacity >= entries
  tarvik::scratch<double> values;
};

namespace tarvik::graph {

tarvik_status dense_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, double *out,
                         std::size_t stride) noexcept;
tarvik_status write_matrix_part(const tarvik_graph &g, double *m, std::size_t part, std::size_t parts) noexcept;

// The counting work of rows [r0, r1).
std::int64_t work(const tarvik_graph &g, std::size_t r0, std::size_t r1) noexcept;
tarvik_status partition(const tarvik_graph &g, std::size_t blocks, std::int32_t *bounds) noexcept;

// top_k < 0: no limit; min_value null: no threshold.
tarvik_status sparse_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, std::int64_t top_k,
                          const double *min_value, tarvik_sparse *&out) noexcept;

}  // namespace tarvik::graph
