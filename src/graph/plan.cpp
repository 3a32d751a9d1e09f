#include "plan.h"

#include "engine.h"
#include "kernels/dense_similarity.h"

namespace tarvik::graph {
namespace {

constexpr std::size_t piece_rows = kernels::tile_rows;

std::size_t at_most(std::size_t a, std::size_t b) noexcept { return a < b ? a : b; }

}  // namespace

std::size_t build_parts(std::size_t n, bool csr, std::size_t workers) noexcept {
  if (n <= 1) return 1;
  if (csr) return at_most(block_count(n, workers), n);
  return at_most((n + piece_rows - 1) / piece_rows, n);
}

matrix_plan plan_matrix(const tarvik_graph &g, std::size_t workers) noexcept {
  const std::size_t n = g.n();
  const std::size_t blocks = block_count(n, workers);
  std::size_t pieces = g.dense ? g.sets.rows / kernels::tile_rows : (n + piece_rows - 1) / piece_rows;
  if (g.dense && !g.slab.ok() && kernels::counts_by_columns(g.sets, *g.isa)) pieces = blocks;
  if (pieces < 1) pieces = 1;
  return {pieces, at_most(blocks, pieces)};
}

std::size_t plan_sparse_blocks(const tarvik_graph &g, std::size_t rows, std::size_t workers) noexcept {
  std::size_t blocks = block_count(rows, workers);
  // A dense handle counts 64 rows at a time: blocks of whole row blocks.
  if (g.dense) blocks = at_most(blocks, (rows + kernels::tile_rows - 1) / kernels::tile_rows);
  return blocks > 0 ? blocks : 1;
}

}  // namespace tarvik::graph
