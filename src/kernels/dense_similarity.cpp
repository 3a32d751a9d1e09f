#include "dense_similarity.h"

#include <utility>

namespace tarvik::kernels {
namespace {

constexpr std::size_t B = tile_rows;

// Transposes a 64 x 64 block of bits in place: bit j of a[i] becomes bit i
// of a[j].
void transpose_bits(std::uint64_t *a) noexcept {
  std::uint64_t mask = 0x00000000ffffffffu;
  for (unsigned j = 32; j != 0; j >>= 1, mask ^= mask << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & mask;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

// The set bits of each byte, lowest first, and how many there are: a list
// grows by a byte of its bit row at a time, with eight entries written and
// the count of them kept (so a list has room for eight more).
struct byte_bits {
  std::uint8_t at[256][8];
  std::uint8_t count[256];
};
constexpr byte_bits make_byte_bits() noexcept {
  byte_bits table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned c = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((b >> bit & 1) != 0) table.at[b][c++] = static_cast<std::uint8_t>(bit);
    }
    table.count[b] = static_cast<std::uint8_t>(c);
  }
  return table;
}
constexpr byte_bits bits_of_byte = make_byte_bits();

// The groups of 256 columns that hold a tile (the last may be partly
// padding).
std::size_t used_groups(std::size_t n) noexcept {
  const std::size_t blocks = (n + B - 1) / B;
  return (blocks + group_words - 1) / group_words;
}

}  // namespace

bool column_slab::allocate(const neighbour_sets &sets) noexcept {
  const std::size_t groups = used_groups(sets.n);
  if (sets.rows > SIZE_MAX / (groups * group_words)) return false;
  // The words of column blocks past the last are padding, zero: the last
  // group's are cleared by fill(); the column degrees past n stay zero.
  if (!slab.reset(groups * sets.rows * group_words) || !column_degree.reset(groups * group_columns, true)) {
    slab.clear();
    column_degree.clear();
    return false;
  }
  return true;
}

void column_slab::fill(const neighbour_sets &sets, std::size_t first_block, std::size_t end_block) noexcept {
  const std::size_t blocks = sets.rows / 64;
  if (end_block > blocks) end_block = blocks;
  const std::size_t used_words = (sets.n + 63) / 64;
  std::uint64_t block[64];
  for (std::size_t bj = first_block; bj < end_block; ++bj) {
    const std::size_t g = bj / group_words;
    const std::size_t w = bj % group_words;
    for (std::size_t wr = 0; wr < used_words; ++wr) {
      for (std::size_t t = 0; t < 64; ++t) block[t] = sets.bit_row(bj * 64 + t)[wr];
      transpose_bits(block);
      std::uint64_t *to = slab.data() + (g * sets.rows + wr * 64) * group_words + w;
      for (std::size_t u = 0; u < 64; ++u) to[u * group_words] = block[u];
    }
    for (std::size_t j = bj * 64; j < (bj + 1) * 64 && j < sets.n; ++j) column_degree[j] = sets.degree[j];
    if (bj + 1 == blocks) {
      // The padding words of the last group, beside the last column block.
      for (std::size_t pad = w + 1; pad < group_words; ++pad) {
        for (std::size_t r = 0; r < sets.rows; ++r) slab[(g * sets.rows + r) * group_words + pad] = 0;
      }
    }
  }
}

bool column_slab::build(const neighbour_sets &sets) noexcept {
  if (!allocate(sets)) return false;
  fill(sets, 0, sets.rows / 64);
  return true;
}

namespace {

// The per-call scratch of the column sums: the lists of one block of rows
// and their counts.
struct column_scratch {
  std::size_t list_stride = 0;
  scratch<std::int32_t> lists;          // tile_rows * list_stride
  scratch<std::int32_t> sizes;          // tile_rows
  scratch<std::uint8_t> complement;     // tile_rows
  scratch<std::int32_t> counts;         // tile_rows * group_columns

  bool allocate(const neighbour_sets &sets) noexcept {
    list_stride = sets.n / 2 + 1 + 8;
    return lists.reset(B * list_stride) && sizes.reset(B) && complement.reset(B) && counts.reset(B * group_columns);
  }

  // The list of each row of the block at i0: its neighbours, or the rows
  // below n that are not, whichever is shorter; as slab offsets.
  void list_rows(const neighbour_sets &sets, std::size_t i0, std::size_t rows) noexcept {
    const std::size_t n = sets.n;
    const std::size_t used_words = (n + 63) / 64;
    const std::uint64_t last = n % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n % 64)) - 1;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint64_t *row = sets.bit_row(i0 + i);
      const bool flip = 2 * static_cast<std::size_t>(sets.degree[i0 + i]) > n;
      std::int32_t *list = lists.data() + i * list_stride;
      std::size_t size = 0;
      for (std::size_t w = 0; w < used_words; ++w) {
        std::uint64_t word = flip ? ~row[w] : row[w];
        if (w + 1 == used_words) word &= last;
        for (std::size_t byte = 0; byte < 8 && word != 0; ++byte, word >>= 8) {
          const auto b = static_cast<unsigned>(word & 0xff);
          const auto base = static_cast<std::int32_t>(w * 64 + byte * 8);
          for (std::size_t e = 0; e < 8; ++e) {
            list[size + e] = (base + bits_of_byte.at[b][e]) * static_cast<std::int32_t>(group_words);
          }
          size += bits_of_byte.count[b];
        }
      }
      sizes[i] = static_cast<std::int32_t>(size);
      complement[i] = flip ? 1 : 0;
    }
  }
};

// The values of one tile of counts (row stride k_stride) to their place in
// m and to the mirror place.
void write_tile(double *m, const neighbour_sets &sets, const simd_ops &ops, dense_workspace &work,
                std::size_t bi, std::size_t bj, const std::int32_t *k, std::size_t k_stride,
                bool stream) noexcept {
  const std::size_t n = sets.n;
  const std::size_t i0 = bi * B;
  const std::size_t j0 = bj * B;
  const std::size_t rows = n - i0 < B ? n - i0 : B;
  const std::size_t cols = n - j0 < B ? n - j0 : B;
  const std::int32_t *degree = sets.degree.data();
  double *s = work.values.data();
  for (std::size_t i = 0; i < rows; ++i) {
    ops.similarities(k + i * k_stride, degree[i0 + i], degree + j0, cols, s + i * B);
  }
  if (bi == bj) {
    // A diagonal tile holds both triangles; the values are symmetric.
    for (std::size_t i = 0; i < rows; ++i) s[i * B + i] = 0.0;
    for (std::size_t i = 0; i < rows; ++i) ops.store_run(m + (i0 + i) * n + j0, s + i * B, cols, stream);
    return;
  }
  // The tile, then its mirror below the diagonal, each a run segment at a
  // time (transposed in cache first).
  for (std::size_t i = 0; i < rows; ++i) ops.store_run(m + (i0 + i) * n + j0, s + i * B, cols, stream);
  double *t = work.mirror.data();
  ops.mirror_tile(s, t);
  for (std::size_t j = 0; j < cols; ++j) ops.store_run(m + (j0 + j) * n + i0, t + j * B, rows, stream);
}

// The tile pairs (bi <= bj) and the row pairs in them.
double tile_pairs(std::size_t n) noexcept {
  const double blocks = static_cast<double>((n + B - 1) / B);
  return blocks * (blocks + 1) / 2;
}

double pairwise_count_ns(std::size_t n, const cost_model &costs) noexcept {
  const std::size_t chunks = ((n + 63) / 64 + row_words_multiple - 1) / row_words_multiple;
  return tile_pairs(n) * static_cast<double>(B * B) * static_cast<double>(chunks) * costs.pair_chunk_ns;
}

// Column sums for rows i: min(d_i, n - d_i) list entries in each group from
// the one holding i's block on; with no degrees, every list n / 2 long.
double column_count_ns(std::size_t n, const std::int32_t *degree, const cost_model &costs) noexcept {
  const std::size_t groups = used_groups(n);
  double cost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t d = degree == nullptr ? n / 2 : static_cast<std::size_t>(degree[i]);
    const double listed = static_cast<double>(d < n - d ? d : n - d);
    const double passes = static_cast<double>(groups - i / group_columns);
    cost += passes * (listed * costs.column_row_ns + costs.column_pass_ns);
  }
  return cost;
}

// The cheaper way of counting, and its cost: column sums where the table
// has them and they fit, else row pairs.
struct counting {
  double ns;
  bool by_columns;
};
counting cheaper_counting(std::size_t n, const std::int32_t *degree, const cost_model &costs) noexcept {
  const double pairwise = pairwise_count_ns(n, costs);
  if (n / 2 > max_column_list) return {pairwise, false};
  const double columns = column_count_ns(n, degree, costs);
  return columns < pairwise ? counting{columns, true} : counting{pairwise, false};
}

}  // namespace

bool dense_workspace::allocate() noexcept {
  // Values zeroed once: a whole-tile mirror then reads only numbers, also
  // past the rows and columns of a tile at the edge.
  return counts.reset(tile_rows * tile_rows) && values.reset(tile_rows * tile_rows, true) &&
         mirror.reset(tile_rows * tile_rows);
}

tiles_written write_dense_tiles(double *m, const neighbour_sets &sets, const isa_descriptor &isa,
                                dense_workspace &work, bool stream, tile_span span, const column_slab *shared,
                                bool by_columns, const graph::cancel_check *cancel) noexcept {
  const simd_ops &ops = isa.kernels;
  const std::size_t blocks = sets.rows / B;
  if (span.end_block >= blocks) span = {span.first_block, span.first_column, blocks, blocks};
  // Row block bi's tiles of the span: columns [from(bi), to(bi)).
  const auto from = [&](std::size_t bi) { return bi == span.first_block ? span.first_column : bi; };
  const auto to = [&](std::size_t bi) { return bi == span.end_block ? span.end_column : blocks; };
  const std::size_t last = span.end_column > span.end_block ? span.end_block + 1 : span.end_block;
  const auto stopped = [&] { return cancel != nullptr && cancel->raised(); };
  tiles_written done;
  // The column sums where they are cheaper and their scratch is granted;
  // else AND and population count of row pairs.
  column_scratch columns;
  column_slab own;
  const column_slab *slab = shared;
  if (by_columns && columns.allocate(sets) && (slab != nullptr || (slab = &own, own.build(sets)))) {
    done.by_columns = true;
    for (std::size_t bi = span.first_block; bi < last && done.complete; ++bi) {
      const std::size_t i0 = bi * B;
      const std::size_t rows = sets.n - i0 < B ? sets.n - i0 : B;
      const std::size_t lo = from(bi), hi = to(bi);
      columns.list_rows(sets, i0, rows);
      for (std::size_t g = lo / group_words, end = (hi + group_words - 1) / group_words; g < end; ++g) {
        if (stopped()) {
          done.complete = false;
          break;
        }
        ops.column_sums(slab->slab.data() + g * sets.rows * group_words, columns.lists.data(),
                        columns.list_stride, columns.sizes.data(), columns.complement.data(),
                        slab->column_degree.data() + g * group_columns, rows, columns.counts.data());
        const std::size_t first = g * group_words, start = first < lo ? lo : first;
        for (std::size_t bj = start; bj < first + group_words && bj < hi; ++bj) {
          if (bj != start && stopped()) {
            done.complete = false;
            break;
          }
          write_tile(m, sets, ops, work, bi, bj, columns.counts.data() + (bj - first) * B,
                     group_columns, stream);
        }
        if (!done.complete) break;
      }
    }
    ops.finish_stores();
    return done;
  }
  std::int32_t *k = work.counts.data();
  for (std::size_t bi = span.first_block; bi < last && done.complete; ++bi) {
    for (std::size_t bj = from(bi), hi = to(bi); bj < hi; ++bj) {
      if (stopped()) {
        done.complete = false;
        break;
      }
      ops.count_tile(sets.bit_row(bi * B), sets.bit_row(bj * B), sets.row_words, sets.row_words, k);
      write_tile(m, sets, ops, work, bi, bj, k, B, stream);
    }
  }
  ops.finish_stores();
  return done;
}

bool write_dense(double *m, const neighbour_sets &sets, const isa_descriptor &isa,
                 dense_workspace &work, bool stream, std::size_t first_block, std::size_t end_block,
                 const column_slab *shared) noexcept {
  const std::size_t blocks = sets.rows / B;
  if (end_block > blocks) end_block = blocks;
  const bool by_columns = counts_by_columns(sets, isa);
  if (first_block >= end_block) return by_columns;
  return write_dense_tiles(m, sets, isa, work, stream, {first_block, first_block, end_block, end_block}, shared,
                           by_columns)
      .by_columns;
}

tile_span part_tiles(std::size_t blocks, std::size_t align, std::size_t part, std::size_t parts) noexcept {
  // Row block bi holds the tiles bj = bi .. blocks - 1, in units that start
  // at its first tile and at each column block past it that is a multiple
  // of align: each unit is one group of column sums (the costly part of a
  // tile when they count), or one tile when align is 1. A part starts at
  // the unit edge nearest to its share of all the units.
  if (align == 0) align = 1;
  const auto units = [&](std::size_t bi) { return 1 + ((blocks - 1) / align - bi / align); };
  double total = 0;
  for (std::size_t bi = 0; bi < blocks; ++bi) total += static_cast<double>(units(bi));
  auto start = [&](std::size_t i) -> std::pair<std::size_t, std::size_t> {
    if (i >= parts) return {blocks, blocks};
    const double want = total * static_cast<double>(i) / static_cast<double>(parts);
    std::size_t bi = 0;
    double before = 0;
    while (bi < blocks && before + static_cast<double>(units(bi)) <= want) before += static_cast<double>(units(bi++));
    if (bi >= blocks) return {blocks, blocks};
    // The nearest unit edge inside row block bi; its end is the next row's
    // start.
    const auto j = static_cast<std::size_t>(want - before + 0.5);
    if (j == 0) return {bi, bi};
    if (j >= units(bi)) return {bi + 1, bi + 1};
    return {bi, (bi / align + j) * align};
  };
  const auto [first_block, first_column] = start(part);
  const auto [end_block, end_column] = start(part + 1);
  return {first_block, first_column, end_block, end_column};
}

tile_span dense_part_tiles(const neighbour_sets &sets, bool by_columns, std::size_t part, std::size_t parts) noexcept {
  // Split inside a row block only where a group of column sums begins, so
  // that no group is summed by two parts.
  return part_tiles(sets.rows / B, by_columns ? group_words : 1, part, parts);
}

void write_dense_rows(double *out, std::size_t stride, std::size_t r0, std::size_t r1,
                      const neighbour_sets &sets, const isa_descriptor &isa, dense_workspace &work) noexcept {
  const simd_ops &ops = isa.kernels;
  const std::size_t n = sets.n;
  const std::size_t blocks = sets.rows / B;
  const std::int32_t *degree = sets.degree.data();
  std::int32_t *k = work.counts.data();
  for (std::size_t bi = r0 / B; bi * B < r1; ++bi) {
    const std::size_t i0 = bi * B;
    const std::size_t first = r0 > i0 ? r0 - i0 : 0;
    const std::size_t last = r1 - i0 < B ? r1 - i0 : B;
    for (std::size_t bj = 0; bj < blocks; ++bj) {
      const std::size_t j0 = bj * B;
      const std::size_t cols = n - j0 < B ? n - j0 : B;
      ops.count_tile(sets.bit_row(i0), sets.bit_row(j0), sets.row_words, sets.row_words, k);
      for (std::size_t i = first; i < last; ++i) {
        double *row = out + (i0 + i - r0) * stride;
        ops.similarities(k + i * B, degree[i0 + i], degree + j0, cols, row + j0);
        if (bi == bj) row[i0 + i] = 0.0;
      }
    }
  }
}

bool counts_by_columns(const neighbour_sets &sets, const isa_descriptor &isa) noexcept {
  return cheaper_counting(sets.n, sets.degree.data(), isa.costs).by_columns;
}

dense_price price_dense(std::size_t n, const std::int32_t *degree, const cost_model &costs) noexcept {
  const counting c = cheaper_counting(n, degree, costs);
  return {c.ns + tile_pairs(n) * static_cast<double>(B * B) * (costs.value_ns + costs.pair_store_ns), c.by_columns};
}

double dense_cost_ns(std::size_t n, const std::int32_t *degree, const simd_ops &,
                     const cost_model &costs) noexcept {
  return price_dense(n, degree, costs).ns;
}

}  // namespace tarvik::kernels
