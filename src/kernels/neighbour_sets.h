// Neighbour sets of every vertex, read from the runs of the input matrix:
// q is in N(p) when M[p, q] > 0.0, and p is always in N(p). The sets are kept
// in one of two forms: compact ascending lists (small for sparse graphs), or
// bit rows (n*n/8 bytes, for AND and population count).
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/ops.h"
#include "scratch.h"

namespace tarvik::kernels {

struct neighbour_sets {
  std::size_t n = 0;
  std::size_t rows = 0;               // n padded to tile_rows
  scratch<std::int32_t> degree;       // |N(p)|; rows entries, zero past n

  // Lists form: N(p) ascending in members[offsets[p] .. offsets[p + 1]).
  scratch<std::size_t> offsets;       // n + 1 entries
  scratch<std::int32_t> members;      // capacity members.size()

  // Bits form: bit q of row p at words[p * row_words + q / 64], bit q % 64.
  // Rows are padded with zero words to a multiple of row_words_multiple, and
  // there are `rows` of them (the padding rows are zero).
  std::size_t row_words = 0;
  scratch<std::uint64_t> words;

  bool has_lists() const noexcept { return offsets.ok(); }
  bool has_bits() const noexcept { return words.ok(); }
  std::size_t edges() const noexcept { return offsets[n]; }
  const std::int32_t *begin(std::size_t p) const noexcept { return members.data() + offsets[p]; }
  const std::int32_t *end(std::size_t p) const noexcept { return members.data() + offsets[p + 1]; }
  const std::uint64_t *bit_row(std::size_t p) const noexcept { return words.data() + p * row_words; }
};

// Reads every run of m (only reads it). The sets start as lists and move to
// bits once they hold more than `list_limit` members in all (0: bits from
// the start; SIZE_MAX: always lists). False if the heap refuses; the
// matrix is never written.
bool read_neighbour_sets(const double *m, std::size_t n, const simd_ops &ops,
                         std::size_t list_limit, neighbour_sets &sets) noexcept;

// Adds the bits form to sets held as lists; false if the heap refuses.
bool add_bit_rows(neighbour_sets &sets) noexcept;

// The pieces of reading by parts: zeroed bit rows for sets whose n, rows
// and degree are set; runs [r0, r1) of m into their bit rows and degrees
// (distinct ranges may be read at once); and the lists form from the bits
// form (false if the heap refuses).
bool allocate_bit_rows(neighbour_sets &sets) noexcept;
// The same without clearing the words (for readers that clear their own
// rows, in parallel), and the clearing of rows [r0, r1).
bool allocate_uncleared_bit_rows(neighbour_sets &sets) noexcept;
void clear_bit_rows(neighbour_sets &sets, std::size_t r0, std::size_t r1) noexcept;
// Reads rows [r0, r1) of m into their bit rows. With `plain`, plain[p] = 1
// where every entry of row p that is not above zero is +0.0 to the bit, else 0.
void read_bit_rows(const double *m, std::size_t r0, std::size_t r1, const simd_ops &ops,
                   neighbour_sets &sets, std::uint8_t *plain = nullptr) noexcept;
bool add_lists(neighbour_sets &sets) noexcept;
// The members of the bit rows [r0, r1), ascending, one row after another,
// into out (their degrees' sum of entries); distinct ranges may be
// written at once.
void bit_rows_to_lists(const neighbour_sets &sets, std::size_t r0, std::size_t r1, std::int32_t *out) noexcept;

// The transpose in compact form: for each vertex r, the q with r in N(q),
// ascending. Built from the lists form.
struct reverse_sets {
  scratch<std::size_t> offsets;  // n + 1 entries
  scratch<std::int32_t> members;
  const std::int32_t *begin(std::size_t r) const noexcept { return members.data() + offsets[r]; }
  const std::int32_t *end(std::size_t r) const noexcept { return members.data() + offsets[r + 1]; }
};

// |{q : r in N(q)}| for every r, into in_degree (n entries).
void count_in_degrees(const neighbour_sets &sets, std::int32_t *in_degree) noexcept;

// The transpose from the lists form and its in-degrees; false if refused.
bool build_reverse_sets(const neighbour_sets &sets, const std::int32_t *in_degree,
                        reverse_sets &reverse) noexcept;

}  // namespace tarvik::kernels
