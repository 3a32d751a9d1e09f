// A sparse result of the graph library read into the oracle's form, through
// the public accessors only, so that the two compare as plain vectors.
#pragma once

#include "support/oracle.h"
#include "tarvik_graph.h"

namespace tarvik::testing {

inline oracle::sparse read_sparse(const tarvik_sparse *result) {
  oracle::sparse out;
  const std::int64_t rows = tarvik_sparse_rows(result);
  const std::int64_t entries = tarvik_sparse_entries(result);
  out.indptr.assign(tarvik_sparse_indptr(result), tarvik_sparse_indptr(result) + rows + 1);
  out.indices.assign(tarvik_sparse_indices(result), tarvik_sparse_indices(result) + entries);
  out.values.assign(tarvik_sparse_values(result), tarvik_sparse_values(result) + entries);
  return out;
}

}  // namespace tarvik::testing
