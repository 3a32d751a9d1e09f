#include "plan.h"

#include "graph/graph.h"
#include "kernels/dense_similarity.h"
#include "kernels/similarity.h"
#include "kernels/sparse_similarity.h"

namespace tarvik::plan {
namespace {

using kernels::strategy;

constexpr std::size_t piece_rows = kernels::tile_rows;

std::size_t at_most(std::size_t a, std::size_t b) noexcept { return a < b ? a : b; }

choice decided(const choice &priced, counting way, reason why) noexcept {
  choice c = priced;
  c.way = way;
  c.why = why;
  return c;
}

}  // namespace

std::size_t reading_list_limit(std::size_t n, const kernels::isa_descriptor &isa, strategy requested) noexcept {
  if (requested == strategy::dense) return 0;
  if (requested == strategy::sparse) return SIZE_MAX;
  // Before the degrees are known, for the dearest ones; and lists give way
  // to bit rows before they would outgrow them.
  const double dearest = kernels::dense_cost_ns(n, nullptr, isa.kernels, isa.costs);
  return at_most(kernels::sparse_member_limit(n, dearest, isa), n * n / 32);
}

bool bits_affordable(const kernels::neighbour_sets &sets) noexcept {
  const double bits = static_cast<double>(sets.rows) * static_cast<double>(sets.rows) / 8;
  return bits <= 2.0 * 4.0 * static_cast<double>(sets.edges()) + 65536.0;
}

std::size_t dense_list_room(std::size_t n, const kernels::isa_descriptor &isa) noexcept {
  const double dearest = kernels::dense_cost_ns(n, nullptr, isa.kernels, isa.costs);
  return at_most(kernels::sparse_member_limit(n, dearest, isa), n * n / 32 + n);
}

choice choose_by_degrees(const kernels::neighbour_sets &sets, const kernels::isa_descriptor &isa,
                         strategy requested, bool lists_possible, bool bits_possible) noexcept {
  const std::size_t n = sets.n;
  choice c;
  const kernels::dense_price price = kernels::price_dense(n, sets.degree.data(), isa.costs);
  c.dense_ns = price.ns;
  c.columns_cheaper = price.by_columns;
  if (requested == strategy::dense) return decided(c, counting::bit_rows, reason::forced);
  if (requested == strategy::sparse) return decided(c, counting::lists, reason::forced);
  std::size_t members = 0;
  for (std::size_t p = 0; p < n; ++p) members += static_cast<std::size_t>(sets.degree[p]);
  if (!lists_possible || (bits_possible && members > kernels::sparse_member_limit(n, c.dense_ns, isa))) {
    return decided(c, counting::bit_rows, reason::members);
  }
  if (!bits_possible) return decided(c, counting::lists, reason::no_bits);
  return c;
}

void choose_by_in_degrees(choice &c, const kernels::neighbour_sets &sets, const std::int32_t *in_degree,
                          const kernels::isa_descriptor &isa) noexcept {
  c.sparse_ns = kernels::sparse_cost_ns(sets, in_degree, isa);
  c.way = c.dense_ns < c.sparse_ns ? counting::bit_rows : counting::lists;
  c.why = reason::cost;
}

void refused(choice &c, counting instead) noexcept {
  c.way = instead;
  c.why = reason::refused;
}

std::size_t block_count(std::size_t rows, std::size_t workers) noexcept {
  constexpr std::size_t least_rows = 256, per_worker = 4;
  std::size_t blocks = rows / least_rows;
  if (blocks > per_worker * workers) blocks = per_worker * workers;
  return blocks > 0 ? blocks : 1;
}

std::size_t build_parts(std::size_t n, bool csr, std::size_t workers) noexcept {
  if (n <= 1) return 1;
  if (csr) {
    // Each part's transpose scans the rows of every part whose members meet
    // its columns (of a random graph, every row): two parts per worker scan
    // half as much as four and still balance the reading.
    constexpr std::size_t least_rows = 256, per_worker = 2;
    std::size_t parts = at_most(n / least_rows, per_worker * workers);
    return parts > 0 ? at_most(parts, n) : 1;
  }
  return at_most((n + piece_rows - 1) / piece_rows, n);
}

std::size_t build_blocks(std::size_t n, std::size_t parts, bool csr, std::size_t workers) noexcept {
  if (!csr) return parts;
  return at_most(block_count(n, workers), parts);
}

split plan_matrix(const tarvik_graph &g, std::size_t workers) noexcept {
  const std::size_t n = g.n();
  std::size_t pieces = (n + piece_rows - 1) / piece_rows;
  if (g.dense) {
    const std::size_t row_blocks = g.sets.rows / kernels::tile_rows;
    if (!g.plan.columns_cheaper) {
      // Row pairs: a piece is a run of tiles, four per row block, so that
      // the threads run out of pieces at about the same time.
      pieces = 4 * row_blocks;
    } else if (g.slab.ok()) {
      pieces = row_blocks;  // each piece lists the rows of its row blocks
    } else {
      pieces = block_count(n, workers);  // each piece builds a slab of its own
    }
  }
  if (pieces < 1) pieces = 1;
  return {pieces, pieces};
}

std::size_t plan_sparse_blocks(const tarvik_graph &g, std::size_t rows, std::size_t workers) noexcept {
  std::size_t blocks = block_count(rows, workers);
  if (g.dense) blocks = at_most(blocks, (rows + kernels::tile_rows - 1) / kernels::tile_rows);
  return blocks > 0 ? blocks : 1;
}

}  // namespace tarvik::plan
