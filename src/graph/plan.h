// Every choice of how a similarity is computed, in one place: for the
// one-call export and for a handle alike, the way of counting (lists, bit
// rows, or counting while the matrix is read), and for a handle's whole
// calls its builder parts, pieces and blocks. Each choice is reported, so
// that tests can see which one was made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph.h"

namespace tarvik::graph {

// A whole call's split: `pieces` of the work (between which the cancel flag
// is read) grouped into `blocks` of consecutive pieces (handed to threads).
struct matrix_plan {
  std::size_t pieces = 1, blocks = 1;
};

// Builder parts for a build of order n on `workers` workers: the blocks of
// the call for CSR, whose linking walks every row once per part; for a
// dense matrix, one part per 64 rows, so that reading looks at the flag
// every 64 rows.
std::size_t build_parts(std::size_t n, bool csr, std::size_t workers) noexcept;

// The whole matrix of a handle: pieces of one row block of tiles (dense)
// or about 64 rows balanced by work (lists); as few as the blocks where the
// column sums have no shared slab (each piece would build one).
matrix_plan plan_matrix(const tarvik_graph &g, std::size_t workers) noexcept;

// Blocks of a sparse query of `rows` rows.
std::size_t plan_sparse_blocks(const tarvik_graph &g, std::size_t rows, std::size_t workers) noexcept;

}  // namespace tarvik::graph
