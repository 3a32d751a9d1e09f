/*
 * Turns each matrix run into the set of columns above zero plus the row's own index, and converts
 * such sets between ascending lists and bit rows. Reading can begin with lists and change to bits
 * once the members outgrow the caller's limit. The form in use is recorded only by which buffers
 * are held, as has_lists and has_bits test. Degrees are stored while reading and later size the
 * lists made from bits, so they must match the bits exactly. A refused allocation is reported as
 * false.
 */
#include "neighbour_sets.h"

#include <cstring>

namespace tarvik::kernels {
namespace {

// Makes p a member of its own row, whatever the diagonal held; returns the
// row's size.
std::size_t include_self(std::uint64_t *row, std::size_t p, std::size_t set) noexcept {
  // Row 70 has its own bit in word 1, bit 6. The size grows only if that bit was clear, so a
  // positive diagonal is not counted twice.
  const std::uint64_t self = std::uint64_t{1} << (p % 64);
  if ((row[p / 64] & self) == 0) {
    row[p / 64] |= self;
    ++set;
  }
  return set;
}

// Appends the members of one bit row to the lists, growing them if needed.
bool append_members(neighbour_sets &sets, const std::uint64_t *row, std::size_t used_words,
                    std::size_t count, std::size_t &at) noexcept {
  // Growth at least doubles the capacity, which keeps the copying linear overall. On refusal the
  // old members and the cursor are unchanged.
  if (at + count > sets.members.size()) {
    std::size_t capacity = sets.members.size() * 2;
    if (capacity < at + count) capacity = at + count;
    if (capacity < 1024) capacity = 1024;
    scratch<std::int32_t> grown(capacity);
    if (!grown.ok()) return false;
    if (at != 0) std::memcpy(grown.data(), sets.members.data(), at * sizeof(std::int32_t));
    sets.members.swap(grown);
  }
  std::int32_t *out = sets.members.data();
  for (std::size_t w = 0; w < used_words; ++w) {
    // Clearing the lowest set bit each time yields ascending members: bits 3 and 5 of word 1 give
    // 67 and 69. The number of set bits must equal count, since only count entries were reserved.
    for (std::uint64_t word = row[w]; word != 0; word &= word - 1) {
      out[at++] = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
    }
  }
  return true;
}

// Expands the lists of rows [0, rows) into bit rows.
void lists_to_bits(neighbour_sets &sets, std::size_t rows) noexcept {
  for (std::size_t p = 0; p < rows; ++p) {
    std::uint64_t *row = sets.words.data() + p * sets.row_words;
    for (const std::int32_t *q = sets.begin(p); q != sets.end(p); ++q) {
      // Bits are only ORed in, so the rows must have been cleared beforehand.
      row[*q / 64] |= std::uint64_t{1} << (*q % 64);
    }
  }
}

}  // namespace

bool allocate_uncleared_bit_rows(neighbour_sets &sets) noexcept {
  const std::size_t used = (sets.n + 63) / 64;
  sets.row_words = (used + row_words_multiple - 1) / row_words_multiple * row_words_multiple;
  // Keeps the product below from wrapping. The division needs row_words above zero, hence n of at
  // least 1.
  if (sets.rows > SIZE_MAX / sets.row_words) return false;
  return sets.words.reset(sets.rows * sets.row_words);
}

bool allocate_bit_rows(neighbour_sets &sets) noexcept {
  if (!allocate_uncleared_bit_rows(sets)) return false;
  clear_bit_rows(sets, 0, sets.rows);
  return true;
}

void clear_bit_rows(neighbour_sets &sets, std::size_t r0, std::size_t r1) noexcept {
  if (r0 < r1) std::memset(sets.words.data() + r0 * sets.row_words, 0, (r1 - r0) * sets.row_words * sizeof(std::uint64_t));
}

void read_bit_rows(const double *m, std::size_t r0, std::size_t r1, const simd_ops &ops,
                   neighbour_sets &sets, std::uint8_t *plain) noexcept {
  const std::size_t n = sets.n;
  for (std::size_t p = r0; p < r1; ++p) {
    std::uint64_t *row = sets.words.data() + p * sets.row_words;
    std::uint64_t others = 0;
    sets.degree[p] = static_cast<std::int32_t>(
        include_self(row, p, ops.positive_bits(m + p * n, n, row, plain != nullptr ? &others : nullptr)));
    if (plain != nullptr) plain[p] = others == 0;
  }
}

bool add_lists(neighbour_sets &sets) noexcept {
  const std::size_t n = sets.n;
  std::size_t total = 0;
  for (std::size_t p = 0; p < n; ++p) total += static_cast<std::size_t>(sets.degree[p]);
  if (!sets.offsets.reset(n + 1) || !sets.members.reset(total > 0 ? total : 1)) {
    // has_lists looks at the offsets alone, so they must not outlive a refused member buffer.
    sets.offsets.clear();
    return false;
  }
  const std::size_t used_words = (n + 63) / 64;
  std::size_t at = 0;
  sets.offsets[0] = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (!append_members(sets, sets.bit_row(p), used_words, static_cast<std::size_t>(sets.degree[p]), at)) {
      return false;  // cannot happen: the members have room for every row
    }
    sets.offsets[p + 1] = at;
  }
  return true;
}

// With degrees 3, 2 and 4, a caller filling one shared array passes its start plus 5 for the range
// that begins at row 2.
void bit_rows_to_lists(const neighbour_sets &sets, std::size_t r0, std::size_t r1, std::int32_t *out) noexcept {
  const std::size_t used_words = (sets.n + 63) / 64;
  for (std::size_t p = r0; p < r1; ++p) {
    const std::uint64_t *row = sets.bit_row(p);
    for (std::size_t w = 0; w < used_words; ++w) {
      for (std::uint64_t word = row[w]; word != 0; word &= word - 1) {
        *out++ = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
      }
    }
  }
}

// The sets must arrive holding neither form, because the loop picks its path by has_bits.
bool read_neighbour_sets(const double *m, std::size_t n, const simd_ops &ops,
                         std::size_t list_limit, neighbour_sets &sets) noexcept {
  sets.n = n;
  sets.rows = (n + tile_rows - 1) / tile_rows * tile_rows;
  if (!sets.degree.reset(sets.rows, true)) return false;
  const std::size_t used_words = (n + 63) / 64;

  if (list_limit == 0) {
    if (!allocate_bit_rows(sets)) return false;
  } else {
    if (!sets.offsets.reset(n + 1)) return false;
    sets.offsets[0] = 0;
  }
  // Lists are gathered through one bit row of scratch, reused for every run.
  scratch<std::uint64_t> row_buffer;
  if (sets.has_lists() && !row_buffer.reset(used_words)) return false;

  std::size_t total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const double *run = m + p * n;
    if (sets.has_bits()) {
      read_bit_rows(m, p, p + 1, ops, sets);
      continue;
    }
    std::uint64_t *row = row_buffer.data();
    // The buffer is not cleared between runs, so positive_bits has to overwrite each used word.
    const std::size_t count = include_self(row, p, ops.positive_bits(run, n, row, nullptr));
    sets.degree[p] = static_cast<std::int32_t>(count);
    if (!append_members(sets, row, used_words, count, total)) return false;
    sets.offsets[p + 1] = total;
    // A total equal to the limit stays as lists. With a limit of 10 and totals of 8, then 12, the
    // second row triggers the move: both rows are replayed from the lists, whose end offset is
    // already stored, and later rows go straight to bits.
    if (total > list_limit) {
      // Too many members for lists to pay: move to bits for good.
      if (!allocate_bit_rows(sets)) return false;
      lists_to_bits(sets, p + 1);
      sets.offsets.clear();
      sets.members.clear();
    }
  }
  return true;
}

// The lists are kept, so a caller can still fall back on them if the bit rows are refused.
bool add_bit_rows(neighbour_sets &sets) noexcept {
  if (!allocate_bit_rows(sets)) return false;
  lists_to_bits(sets, sets.n);
  return true;
}

void count_in_degrees(const neighbour_sets &sets, std::int32_t *in_degree) noexcept {
  for (std::size_t r = 0; r < sets.n; ++r) in_degree[r] = 0;
  const std::int32_t *all = sets.members.data();
  // The lists lie back to back, so one sweep over all edges suffices; a vertex occurs at most once
  // per row.
  for (std::size_t i = 0, e = sets.edges(); i < e; ++i) ++in_degree[all[i]];
}

bool build_reverse_sets(const neighbour_sets &sets, const std::int32_t *in_degree,
                        reverse_sets &reverse) noexcept {
  const std::size_t n = sets.n;
  if (!reverse.offsets.reset(n + 1) || !reverse.members.reset(sets.edges())) return false;
  std::size_t total = 0;
  for (std::size_t r = 0; r < n; ++r) {
    reverse.offsets[r] = total;
    total += static_cast<std::size_t>(in_degree[r]);
  }
  reverse.offsets[n] = total;
  // Rows in ascending order append to each member list in ascending order;
  // offsets[r] serves as the cursor of r and is restored afterwards.
  for (std::size_t q = 0; q < n; ++q) {
    for (const std::int32_t *r = sets.begin(q); r != sets.end(q); ++r) {
      reverse.members[reverse.offsets[*r]++] = static_cast<std::int32_t>(q);
    }
  }
  // In-degrees 2, 1, 3 give starts 0, 2, 3, and filling moves them to 2, 3, 6, each the start of
  // the next list. Shifting up by one restores 0, 2, 3, 6; going downwards reads each value before
  // it is overwritten.
  for (std::size_t r = n; r > 0; --r) reverse.offsets[r] = reverse.offsets[r - 1];
  reverse.offsets[0] = 0;
  return true;
}

}  // namespace tarvik::kernels
