#include "dense_similarity.h"

namespace tarvik::kernels {

bool dense_workspace::allocate() noexcept {
  return counts.reset(tile_rows * tile_rows) && values.reset(tile_rows * tile_rows) &&
         mirror.reset(tile_rows * tile_rows);
}

void write_dense(double *m, const neighbour_sets &sets, const simd_ops &ops,
                 dense_workspace &work, bool stream) noexcept {
  constexpr std::size_t B = tile_rows;
  const std::size_t n = sets.n;
  const std::size_t blocks = sets.rows / B;
  std::int32_t *k = work.counts.data();
  double *s = work.values.data();
  const std::int32_t *degree = sets.degree.data();

  for (std::size_t bi = 0; bi < blocks; ++bi) {
    const std::size_t i0 = bi * B;
    const std::size_t rows = n - i0 < B ? n - i0 : B;
    for (std::size_t bj = bi; bj < blocks; ++bj) {
      const std::size_t j0 = bj * B;
      const std::size_t cols = n - j0 < B ? n - j0 : B;
      ops.count_tile(sets.bit_row(i0), sets.bit_row(j0), sets.row_words, sets.row_words, k);
      for (std::size_t i = 0; i < rows; ++i) {
        ops.similarities(k + i * B, degree[i0 + i], degree + j0, cols, s + i * B);
      }
      if (bi == bj) {
        // A diagonal tile holds both triangles; the values are symmetric.
        for (std::size_t i = 0; i < rows; ++i) s[i * B + i] = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
          ops.store_run(m + (i0 + i) * n + j0, s + i * B, cols, stream);
        }
        continue;
      }
      // The tile, then its mirror below the diagonal, each a run segment at a
      // time (transposed in cache first).
      for (std::size_t i = 0; i < rows; ++i) {
        ops.store_run(m + (i0 + i) * n + j0, s + i * B, cols, stream);
      }
      double *t = work.mirror.data();
      for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < rows; ++i) t[j * B + i] = s[i * B + j];
      }
      for (std::size_t j = 0; j < cols; ++j) {
        ops.store_run(m + (j0 + j) * n + i0, t + j * B, rows, stream);
      }
    }
  }
  ops.finish_stores();
}

namespace {

// Transposing a pair's value into the mirror tile and storing both copies.
constexpr double pair_store_ns = 0.8;

}  // namespace

double dense_cost_ns(std::size_t n, const cost_model &costs) noexcept {
  const std::size_t blocks = (n + tile_rows - 1) / tile_rows;
  const std::size_t chunks = ((n + 63) / 64 + row_words_multiple - 1) / row_words_multiple;
  const double pairs = static_cast<double>(blocks) * static_cast<double>(blocks + 1) / 2 *
                       static_cast<double>(tile_rows * tile_rows);
  return pairs * (static_cast<double>(chunks) * costs.pair_chunk_ns + costs.value_ns + pair_store_ns);
}

}  // namespace tarvik::kernels
