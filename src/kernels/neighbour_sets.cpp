#include "neighbour_sets.h"

namespace tarvik::kernels {

bool allocate_bit_rows(std::size_t n, bit_rows &sets) noexcept {
  sets.n = n;
  sets.words = ((n + 63) / 64 + row_words_multiple - 1) / row_words_multiple * row_words_multiple;
  sets.rows = (n + tile_rows - 1) / tile_rows * tile_rows;
  if (sets.words != 0 && sets.rows > SIZE_MAX / sets.words) return false;
  return sets.bits.reset(sets.rows * sets.words, true) && sets.degree.reset(sets.rows, true);
}

void read_bit_rows(const double *m, const simd_ops &ops, bit_rows &sets) noexcept {
  const std::size_t n = sets.n;
  for (std::size_t p = 0; p < n; ++p) {
    std::uint64_t *row = sets.bits.data() + p * sets.words;
    std::size_t set = ops.positive_bits(m + p * n, n, row);
    // Every vertex is its own neighbour, whatever the diagonal held.
    const std::uint64_t self = std::uint64_t{1} << (p % 64);
    if ((row[p / 64] & self) == 0) {
      row[p / 64] |= self;
      ++set;
    }
    sets.degree[p] = static_cast<std::int32_t>(set);
  }
}

void count_in_degrees(const bit_rows &sets, std::int32_t *in_degree) noexcept {
  for (std::size_t r = 0; r < sets.n; ++r) in_degree[r] = 0;
  for (std::size_t q = 0; q < sets.n; ++q) {
    for_each_neighbour(sets, q, [&](std::size_t r) { ++in_degree[r]; });
  }
}

bool build_reverse_sets(const bit_rows &sets, const std::int32_t *in_degree,
                        reverse_sets &reverse) noexcept {
  const std::size_t n = sets.n;
  if (!reverse.offsets.reset(n + 1)) return false;
  std::size_t total = 0;
  for (std::size_t r = 0; r < n; ++r) {
    reverse.offsets[r] = total;
    total += static_cast<std::size_t>(in_degree[r]);
  }
  reverse.offsets[n] = total;
  if (!reverse.members.reset(total)) return false;
  // Rows in ascending order append to each member list in ascending order;
  // offsets[r] serves as the cursor of r and is restored afterwards.
  for (std::size_t q = 0; q < n; ++q) {
    for_each_neighbour(sets, q, [&](std::size_t r) {
      reverse.members[reverse.offsets[r]++] = static_cast<std::int32_t>(q);
    });
  }
  for (std::size_t r = n; r > 0; --r) reverse.offsets[r] = reverse.offsets[r - 1];
  reverse.offsets[0] = 0;
  return true;
}

}  // namespace tarvik::kernels
