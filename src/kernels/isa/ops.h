// The small set of inner loops that exist once per instruction set. Each
// implementation file is compiled with its own target flags and exposes only
// its table, in which every entry is set (its own form of a loop or the
// portable one, portable_kernels.inc); instruction_set.h describes when a
// table may run and what each loop costs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::kernels {

// Bit rows: bit q of row p (word q / 64, bit q % 64) is set when q is a
// neighbour of p. Rows are padded with zero words to a multiple of
// `row_words_multiple` words and start 64-byte aligned; the row count is
// padded with zero rows to a multiple of `tile_rows`.
inline constexpr std::size_t row_words_multiple = 8;
inline constexpr std::size_t tile_rows = 64;

// The column sums of the dense strategy work on groups of 256 columns: a
// slab holds, for every row r (the `rows` of the bit rows, so a multiple of
// tile_rows), the group_words words of the group in the transposed bit row
// of r, whose bit j is set when r is a neighbour of j.
inline constexpr std::size_t group_words = 4;
inline constexpr std::size_t group_columns = 64 * group_words;

// The longest list a column sum takes: its counts are built in 16-bit lanes.
inline constexpr std::size_t max_column_list = 32767;

// How far ahead the reading passes ask for cache lines, in doubles:
// the hardware prefetcher alone leaves a core short of the memory's read
// bandwidth. Prefetches are hints, harmless past the end of the matrix.
inline constexpr std::size_t prefetch_doubles = 1024;

struct simd_ops {
  // Writes ceil(n / 64) words: bit q set iff run[q] > 0.0 (ordered, so NaN
  // is not), higher bits of the last word clear. Returns the bits set.
  // Unless others is null, *others = the OR of the bit patterns of every
  // entry not > 0.0: zero iff each of them is +0.0 to the bit.
  std::size_t (*positive_bits)(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others);

  // k[i * tile_rows + j] = popcount of (row a+i AND row b+j) over `words`
  // words, for i, j < tile_rows; rows are `stride` words apart and `words` is
  // a multiple of row_words_multiple.
  void (*count_tile)(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                     std::size_t stride, std::int32_t *k);

  // The shared counts of `rows` (<= tile_rows) rows i with the columns j of
  // one group (the other way to count than count_tile), by summing
  // slab rows. Row i lists sizes[i] (<= max_column_list) slab rows at
  // lists + i * list_stride, each as its offset in the slab (r *
  // group_words): its neighbours, or with complement[i] the rows below n
  // that are not its neighbours. k[i * group_columns + j] = the number of
  // listed slab rows with bit j set, or with complement[i], column_degree[j]
  // less that number.
  void (*column_sums)(const std::uint64_t *slab, const std::int32_t *lists, std::size_t list_stride,
                      const std::int32_t *sizes, const std::uint8_t *complement,
                      const std::int32_t *column_degree, std::size_t rows, std::int32_t *k);

  // out[j] = (t / d_p) * (t / d_q) with t = 2 k[j], d_p = k[j] + deg_p + 1,
  // d_q = k[j] + deg_q[j] + 1: three exact conversions, two correctly
  // rounded divisions, one product. As for any shared count, 0 <= k[j] <=
  // deg_p and k[j] <= deg_q[j].
  void (*similarities)(const std::int32_t *k, std::int32_t deg_p, const std::int32_t *deg_q,
                       std::size_t count, double *out);

  // t[j * tile_rows + i] = s[i * tile_rows + j] for i, j < tile_rows, the
  // mirror of a whole tile.
  void (*mirror_tile)(const double *s, double *t);

  // Copies n doubles; with `stream`, bypasses the caches where it can. Call
  // finish_stores() once after the last streamed copy.
  void (*store_run)(double *dst, const double *src, std::size_t n, bool stream);
  void (*finish_stores)();

  // A whole run from its shared counts, for runs where most entries share
  // something: out[q] = the value of similarities() for k = counts[q] and
  // deg_q = degree[q] (so +0.0 where counts[q] is 0), for q < n; leaves
  // counts[0 .. n) zero. Streams like store_run.
  void (*finish_run)(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                     std::size_t n, double *out, bool stream);

  // For each of the `live` distinct positions q in `touched`, run[q] = the value
  // of similarities() for k = counts[q] and deg_q = degree[q], then
  // counts[q] = 0. Other entries of run and counts are left alone.
  void (*finish_touched)(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                         const std::int32_t *touched, std::size_t live, double *run);

  // counts[q] += bit q of `bits`, for q < n; bits past n are clear. Where it
  // does not pay, its cost (bit_chunk_ns) says so.
  void (*add_bits)(std::int32_t *counts, const std::uint64_t *bits, std::size_t n);

  // run[q] = run[q] * v[q], and run[q] = (run[q] * v[q]) * f, for q < n;
  // run and v must not overlap.
  void (*scale_run)(double *run, const double *v, std::size_t n);
  void (*scale_run_both)(double *run, const double *v, double f, std::size_t n);
};

}  // namespace tarvik::kernels
