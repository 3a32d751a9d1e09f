// Neighbour sets of every vertex, read from the runs of the input matrix:
// q is in N(p) when M[p, q] > 0.0, and p is always in N(p).
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/ops.h"
#include "scratch.h"

namespace tarvik::kernels {

// One bit row per vertex (see ops.h for the padding), and |N(p)|.
struct bit_rows {
  std::size_t n = 0;
  std::size_t words = 0;   // words holding bits, padded to row_words_multiple
  std::size_t rows = 0;    // n padded to tile_rows; the extra rows are zero
  scratch<std::uint64_t> bits;
  scratch<std::int32_t> degree;  // rows entries; zero for padding rows

  const std::uint64_t *row(std::size_t p) const noexcept { return bits.data() + p * words; }
};

// Allocates the rows; false (nothing read) if the heap refuses.
bool allocate_bit_rows(std::size_t n, bit_rows &sets) noexcept;

// Fills the rows from the matrix, which is only read.
void read_bit_rows(const double *m, const simd_ops &ops, bit_rows &sets) noexcept;

// Calls visit(q) for each q in N(p), ascending.
template <class Visit>
inline void for_each_neighbour(const bit_rows &sets, std::size_t p, Visit &&visit) {
  const std::uint64_t *row = sets.row(p);
  const std::size_t used = (sets.n + 63) / 64;
  for (std::size_t w = 0; w < used; ++w) {
    for (std::uint64_t word = row[w]; word != 0; word &= word - 1) {
      visit(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
    }
  }
}

// The transpose in compact form: for each vertex r, the vertices q with
// r in N(q), ascending.
struct reverse_sets {
  scratch<std::size_t> offsets;  // n + 1 entries
  scratch<std::int32_t> members;
  const std::int32_t *begin(std::size_t r) const noexcept { return members.data() + offsets[r]; }
  const std::int32_t *end(std::size_t r) const noexcept { return members.data() + offsets[r + 1]; }
};

// Counts |{q : r in N(q)}| into in_degree (n entries).
void count_in_degrees(const bit_rows &sets, std::int32_t *in_degree) noexcept;

// Builds the transpose from the in-degrees; false if the heap refuses.
bool build_reverse_sets(const bit_rows &sets, const std::int32_t *in_degree,
                        reverse_sets &reverse) noexcept;

}  // namespace tarvik::kernels
