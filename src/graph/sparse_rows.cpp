// Sparse rows: the pairs of each row that share a neighbour, in column
// order, cut to a threshold and to the top k of the row. Rows of a handle
// with lists are counted from the transpose, touching only what they share;
// rows of a dense handle are written dense, 64 at a time, and read back.
#include <algorithm>
#include <cstring>

#include "cancel.h"
#include "kernels/dense_similarity.h"
#include "queries.h"
#include "sparse_cuts.h"

namespace tarvik::graph {
namespace {

// The columns of the set bits of `bit` in the words that the set bits of
// sum[t0 .. t1] name, ascending, into cols with their counts and degrees
// from `cells`; clears the bits, the summary and the counts it reads.
// Returns how many. (Apart from the row's loop, so that its few live values
// stay in registers.)
template <class Cells>
std::size_t read_bits(Cells cells, std::uint64_t *__restrict bit, std::uint64_t *__restrict sum, std::size_t t0,
                      std::size_t t1, std::int32_t *__restrict cols, std::int32_t *__restrict shared,
                      std::int32_t *__restrict degree) noexcept {
  std::size_t count = 0;
  for (std::size_t t = t0; t <= t1; ++t) {
    std::uint64_t w = sum[t];
    sum[t] = 0;
    for (; w != 0; w &= w - 1) {
      const std::size_t i = t * 64 + static_cast<std::size_t>(__builtin_ctzll(w));
      std::uint64_t x = bit[i];
      bit[i] = 0;
      const std::size_t base = i * 64;
      do {
        const std::size_t q = base + static_cast<std::size_t>(__builtin_ctzll(x));
        std::int32_t k, d;
        cells.take(q, k, d);
        cols[count] = static_cast<std::int32_t>(q);
        shared[count] = k;
        degree[count] = d;
        ++count;
        x &= x - 1;
      } while (x != 0);
    }
  }
  return count;
}

// The most bits of a column's place in its row's span that one pass of
// read_sorted() sorts by (its counts of each value are on the stack).
constexpr unsigned sort_bits = 11;

// The bits of x - lo for the columns x of a span [lo, hi]; at least one.
inline unsigned span_bits(std::int32_t lo, std::int32_t hi) noexcept {
  const auto range = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo);
  return range == 0 ? 1 : 32 - static_cast<unsigned>(__builtin_clz(range));
}

// The m distinct columns of `listed`, whose places q - lo in the span have
// `width` (<= 2 sort_bits) bits, ascending into cols by a radix sort of two
// passes (the low half of the bits, through `spare`, then the high half),
// with their counts and degrees from `cells`, which it clears. spare may
// be shared, and cols listed.
template <class Cells>
void read_sorted(Cells cells, const std::int32_t *listed, std::size_t m, std::int32_t lo, unsigned width,
                 std::int32_t *spare, std::int32_t *cols, std::int32_t *shared, std::int32_t *degree) noexcept {
  const unsigned low = width / 2, high = width - low;
  const std::uint32_t mask = (std::uint32_t{1} << low) - 1;
  std::uint32_t first[std::size_t{1} << sort_bits], second[std::size_t{1} << sort_bits];
  std::memset(first, 0, sizeof(std::uint32_t) << low);
  std::memset(second, 0, sizeof(std::uint32_t) << high);
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t place = static_cast<std::uint32_t>(listed[j]) - static_cast<std::uint32_t>(lo);
    ++first[place & mask];
    ++second[place >> low];
  }
  // Each count becomes the number of columns before its value.
  std::uint32_t before = 0;
  for (std::uint32_t v = 0; v <= mask; ++v) {
    const std::uint32_t c = first[v];
    first[v] = before;
    before += c;
  }
  before = 0;
  for (std::uint32_t v = 0; v < std::uint32_t{1} << high; ++v) {
    const std::uint32_t c = second[v];
    second[v] = before;
    before += c;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const std::int32_t q = listed[j];
    spare[first[(static_cast<std::uint32_t>(q) - static_cast<std::uint32_t>(lo)) & mask]++] = q;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const std::int32_t q = spare[j];
    cols[second[(static_cast<std::uint32_t>(q) - static_cast<std::uint32_t>(lo)) >> low]++] = q;
  }
  for (std::size_t j = 0; j < m; ++j) {
    std::int32_t k, d;
    cells.take(static_cast<std::size_t>(cols[j]), k, d);
    shared[j] = k;
    degree[j] = d;
  }
}

// The columns of row p, far apart, through a list of them as they are
// first counted (p counted once ahead, so that it is never first), sorted;
// `listed` may be cols. Returns how many. (Each way of a row's columns
// apart from the row's loop, which the register use of another slows.)
template <class Cells>
[[gnu::noinline]] std::size_t sorted_row(const tarvik_graph &g, std::size_t p, Cells cells, std::int32_t lo,
                                         unsigned width, std::int32_t *listed, std::int32_t *cols,
                                         std::int32_t *shared, std::int32_t *degree) noexcept {
  cells.add(static_cast<std::uint32_t>(p));
  std::size_t m = 0;
  for (const std::int32_t *r = g.sets.begin(p); r != g.sets.end(p); ++r) {
    for (const std::int32_t *q = g.reverse.begin(*r), *end = g.reverse.end(*r); q != end; ++q) {
      const auto c = static_cast<std::uint32_t>(*q);
      listed[m] = static_cast<std::int32_t>(c);
      m += cells.first(c);
    }
  }
  cells.clear(p);  // the diagonal is no entry
  read_sorted(cells, listed, m, lo, width, shared, cols, shared, degree);
  return m;
}

// The columns of row p, far apart, through their bits in bit and summary
// words (left clear). Returns how many.
template <class Cells>
[[gnu::noinline]] std::size_t row_from_bits(const tarvik_graph &g, std::size_t p, Cells cells, std::int32_t lo,
                                            std::int32_t hi, std::uint64_t *bit, std::uint64_t *sum,
                                            std::int32_t *cols, std::int32_t *shared, std::int32_t *degree) noexcept {
  for (const std::int32_t *r = g.sets.begin(p); r != g.sets.end(p); ++r) {
    for (const std::int32_t *q = g.reverse.begin(*r), *end = g.reverse.end(*r); q != end; ++q) {
      const auto c = static_cast<std::uint32_t>(*q);
      cells.add(c);
      bit[c / 64] |= std::uint64_t{1} << (c % 64);
      sum[c / 4096] |= std::uint64_t{1} << (c / 64 % 64);
    }
  }
  cells.clear(p);  // the diagonal is no entry
  // Its bit too (every row counts itself), and the summary's bit of its
  // word where that was its word's only one.
  bit[p / 64] &= ~(std::uint64_t{1} << (p % 64));
  if (bit[p / 64] == 0) sum[p / 4096] &= ~(std::uint64_t{1} << (p / 64 % 64));
  return read_bits(cells, bit, sum, static_cast<std::size_t>(lo) / 4096, static_cast<std::size_t>(hi) / 4096, cols,
                   shared, degree);
}

// Rows of a handle with lists, from the transpose. Each row's columns come
// out ascending in one of three ways, chosen from its span and its
// increments (the sum of its reverse lists' lengths):
//  - where they lie close together, the counts of their span are read in
//    order;
//  - where they lie far apart, more than 32 span columns to an increment,
//    with at least a quarter as many increments as a sort of their places
//    in the span has buckets (two passes of half its bits, at most 11
//    each), each column is listed
//    as it is first counted and the list sorted (read_sorted). For a kNN
//    graph's rows of a thousand increments across 200,000 columns this took
//    a seventh less time than the bits below;
//  - elsewhere each counted column sets its bit in a bit row of n bits and
//    that word's bit in a summary of the words, and the columns are read
//    from the set bits, the summary first (where a row's columns crowd the
//    words of its span, this is the faster way).
//
// Counts and the degrees read with them are kept in `cells` (below), whose
// accesses go anywhere in n entries.
// The rows' status: TARVIK_OUT_OF_MEMORY when the heap refuses, and
// TARVIK_CANCELLED when the call's flags are raised (looked at every
// sparse_check_rows rows).
template <class Cells>
tarvik_status rows_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                              sparse_rows_report &report, const cancel_check &cancel, list_scratch &work,
                              Cells cells) noexcept {
  const kernels::neighbour_sets &sets = g.sets;
  const kernels::simd_ops &ops = g.isa->kernels;
  const std::size_t n = sets.n;
  // The scratch's arrays as locals, which no store of the loops below can
  // change.
  std::int32_t *const touched = work.touched.data(), *const shared = work.shared.data();
  std::int32_t *const degree = work.degree.data();
  std::uint64_t *const bits = work.bits.data(), *const summary = work.summary.data();
  double *const values = work.values.data();
  for (std::size_t p = r0; p < r1; ++p) {
    if ((p - r0) % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    // The reverse lists of the rows ahead, which lie anywhere, are asked
    // for early: the offsets two rows ahead, the lists one row ahead, each
    // of their cache lines: a list of a few dozen spans two or three, and
    // with its first line only asked for, the rows of a kNN graph took a
    // quarter longer.
    if (p + 2 < r1) {
      for (const std::int32_t *r = sets.begin(p + 2); r != sets.end(p + 2); ++r) {
        __builtin_prefetch(g.reverse.offsets.data() + *r);
      }
    }
    if (p + 1 < r1) {
      for (const std::int32_t *r = sets.begin(p + 1); r != sets.end(p + 1); ++r) {
        const std::int32_t *b = g.reverse.begin(*r), *e = g.reverse.end(*r);
        for (; b < e; b += 16) __builtin_prefetch(b);
        __builtin_prefetch(e - 1);
      }
    }
    // Each reverse list ascends: its ends bound the columns of the row.
    std::int32_t lo = static_cast<std::int32_t>(p), hi = lo;
    std::size_t increments = 0;
    for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
      lo = std::min(lo, *g.reverse.begin(*r));
      hi = std::max(hi, g.reverse.end(*r)[-1]);
      increments += static_cast<std::size_t>(g.reverse.end(*r) - g.reverse.begin(*r));
    }
    const auto span = static_cast<std::size_t>(hi - lo) + 1;
    // The row's columns (at most n - 1, and at most one per increment)
    // go straight into the result where no top k is to be chosen.
    std::int32_t *cols = touched;
    double *row_values = values;
    if (writer.in_place() && !writer.room(std::min(increments, n), cols, row_values)) return TARVIK_OUT_OF_MEMORY;
    std::size_t count = 0;
    if (span <= 2 * increments + 64) {
      // Columns close together: count, then read the counts of the span in
      // order.
      ++report.in_span_order;
      for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
        for (const std::int32_t *q = g.reverse.begin(*r), *end = g.reverse.end(*r); q != end; ++q) cells.add(*q);
      }
      cells.clear(p);  // the diagonal is no entry
      for (auto q = static_cast<std::size_t>(lo); q <= static_cast<std::size_t>(hi); ++q) {
        std::int32_t k, d;
        cells.take(q, k, d);
        touched[count] = static_cast<std::int32_t>(q);
        shared[count] = k;
        degree[count] = d;
        count += k != 0;
      }
      if (cols != touched) std::memcpy(cols, touched, count * sizeof(std::int32_t));
    } else if (const unsigned width = span_bits(lo, hi);
               width <= 2 * sort_bits && span >= 32 * increments &&
               4 * increments >= (std::size_t{1} << (width / 2)) + (std::size_t{1} << (width - width / 2))) {
      // Columns far apart but many: listed as they are first counted, then
      // sorted.
      ++report.sorted_lists;
      count = sorted_row(g, p, cells, lo, width, touched, cols, shared, degree);
    } else {
      // Columns far apart: their bits, then the set bits in order.
      ++report.from_bits;
      count = row_from_bits(g, p, cells, lo, hi, bits, summary, cols, shared, degree);
    }
    ops.similarities(shared, sets.degree[p], degree, count, row_values);
    if (writer.in_place()) {
      writer.commit(p - r0, count);
    } else if (!writer.emit(p - r0, cols, row_values, count)) {
      return TARVIK_OUT_OF_MEMORY;
    }
  }
  return TARVIK_OK;
}

// Each column's count, and the degree read with it, in arrays of Count and
// Degree. Both are 16 bits where no degree passes 65535 (a count of row p is
// at most |N(p)|): half the bytes of 32-bit ones, so that more of both stay
// in the caches. (Each count beside its degree in one 32-bit cell, read by
// one access, ran slower.)
template <class Count, class Degree>
struct count_cells {
  Count *counts;
  const Degree *degrees;
  void add(std::uint32_t q) const noexcept { ++counts[q]; }
  // Counts q; whether it was the first of q.
  bool first(std::uint32_t q) const noexcept { return counts[q]++ == 0; }
  void clear(std::size_t q) const noexcept { counts[q] = 0; }
  void take(std::size_t q, std::int32_t &k, std::int32_t &d) const noexcept {
    k = counts[q];
    d = degrees[q];
    counts[q] = 0;
  }
};

tarvik_status sparse_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                                sparse_rows_report &report, const cancel_check &cancel, list_scratch &work) noexcept {
  if (g.narrow_degree.ok()) {
    const count_cells<std::uint16_t, std::uint16_t> cells{work.narrow_counts.data(), g.narrow_degree.data()};
    return rows_from_lists(g, r0, r1, writer, report, cancel, work, cells);
  }
  report.wide_counts = true;
  return rows_from_lists(g, r0, r1, writer, report, cancel, work,
                         count_cells<std::int32_t, std::int32_t>{work.wide_counts.data(), g.sets.degree.data()});
}

// Rows of a dense handle: 64 dense rows at a time, read back (with own
// edges, at the places of the row's members); the flags are looked at
// before each 64.
tarvik_status sparse_from_bits(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                               bool edges_only, const cancel_check &cancel) noexcept {
  const std::size_t n = g.n();
  constexpr std::size_t B = kernels::tile_rows;
  scratch<double> block(B * n);
  scratch<std::int32_t> cols(n);
  scratch<double> values(n);
  kernels::dense_workspace work;
  if (!block.ok() || !cols.ok() || !values.ok() || !work.allocate()) return TARVIK_OUT_OF_MEMORY;
  for (std::size_t c0 = r0; c0 < r1;) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    // Chunks end at block edges, so that each tile is counted once.
    std::size_t c1 = (c0 / B + 1) * B;
    if (c1 > r1) c1 = r1;
    kernels::write_dense_rows(block.data(), n, c0, c1, g.sets, *g.isa, work);
    for (std::size_t p = c0; p < c1; ++p) {
      const double *row = block.data() + (p - c0) * n;
      std::size_t count = 0;
      if (edges_only) {
        // The places of N(p) but p, read from the row's bits (their
        // values are above zero: each shares q itself).
        const std::uint64_t *bits = g.sets.bit_row(p);
        for (std::size_t w = 0; w < (n + 63) / 64; ++w) {
          for (std::uint64_t x = bits[w]; x != 0; x &= x - 1) {
            const std::size_t q = w * 64 + static_cast<std::size_t>(__builtin_ctzll(x));
            cols[count] = static_cast<std::int32_t>(q);
            values[count] = row[q];
            count += q != p;
          }
        }
      } else {
        for (std::size_t q = 0; q < n; ++q) {
          // The diagonal is +0.0, so it never passes.
          if (row[q] > 0.0) {
            cols[count] = static_cast<std::int32_t>(q);
            values[count++] = row[q];
          }
        }
      }
      if (!writer.emit(p - r0, cols.data(), values.data(), count)) return TARVIK_OUT_OF_MEMORY;
    }
    c0 = c1;
  }
  return TARVIK_OK;
}

void release(tarvik_sparse *s) noexcept { tarvik_sparse_free(s); }

}  // namespace

bool list_scratch::allocate(const tarvik_graph &g) noexcept {
  const std::size_t n = g.n();
  const std::size_t words = (n + 63) / 64;
  if (!touched.reset(n + 1) || !shared.reset(n) || !degree.reset(n) || !bits.reset(words, true) ||
      !summary.reset((words + 63) / 64, true) || !values.reset(n)) {
    return false;
  }
  return g.narrow_degree.ok() ? narrow_counts.reset(n, true) : wide_counts.reset(n, true);
}

bool entry_bound(const tarvik_graph &g, std::size_t r0, std::size_t r1, const row_cuts &cuts,
                 std::size_t &bound) noexcept {
  if (g.dense || !g.work_prefix.ok()) return false;
  const std::size_t rows = r1 - r0, n = g.n();
  bound = cuts.edges_only ? g.sets.offsets[r1] - g.sets.offsets[r0]
                          : static_cast<std::size_t>(g.work_prefix[r1] - g.work_prefix[r0]);
  if (n > 0 && rows <= SIZE_MAX / n) bound = std::min(bound, rows * (n - 1));
  if (cuts.top_k == 0) bound = 0;
  if (cuts.top_k > 0 && rows <= SIZE_MAX / static_cast<std::uint64_t>(cuts.top_k)) {
    bound = std::min(bound, rows * static_cast<std::size_t>(cuts.top_k));
  }
  return true;
}

tarvik_status write_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, bool edges_only, row_writer &writer,
                         list_scratch *lists, sparse_rows_report *report, const cancel_check &cancel) noexcept {
  sparse_rows_report ignored;
  if (g.dense) return sparse_from_bits(g, r0, r1, writer, edges_only, cancel);
  if (edges_only) return own_edges_from_lists(g, r0, r1, writer, cancel);
  list_scratch own;
  if (lists == nullptr) {
    if (!own.allocate(g)) return TARVIK_OUT_OF_MEMORY;
    lists = &own;
  }
  return sparse_from_lists(g, r0, r1, writer, report != nullptr ? *report : ignored, cancel, *lists);
}

tarvik_status sparse_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, const row_cuts &cuts,
                          tarvik_sparse *&out, sparse_rows_report *report, const cancel_check &cancel) noexcept {
  void *block = heap::allocate(sizeof(tarvik_sparse));
  if (block == nullptr) return TARVIK_OUT_OF_MEMORY;
  tarvik_sparse *result = new (block) tarvik_sparse();
  result->rows = r1 - r0;
  result->columns = g.n();
  row_writer writer(*result, cuts);
  if (!result->indptr.reset(r1 - r0 + 1) || !writer.allocate(g.n()) || !result->indices.reserve(1) ||
      !result->values.reserve(1)) {
    release(result);
    return TARVIK_OUT_OF_MEMORY;
  }
  result->indptr[0] = 0;
  // The result's room at once where a bound is known. The result then
  // grows without a copy, and what is left over is given back; if the heap
  // refuses the bound, it grows.
  std::size_t bound = 0;
  if (entry_bound(g, r0, r1, cuts, bound) && bound > 1 && result->indices.reserve(bound)) {
    result->values.reserve(bound);
  }
  const tarvik_status done = write_rows(g, r0, r1, cuts.edges_only, writer, nullptr, report, cancel);
  if (done != TARVIK_OK) {
    release(result);
    return done;
  }
  result->indices.trim(result->entries);
  result->values.trim(result->entries);
  out = result;
  return TARVIK_OK;
}

tarvik_status sparse_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, std::int64_t top_k,
                          const double *min_value, tarvik_sparse *&out, sparse_rows_report *report,
                          const cancel_check &cancel) noexcept {
  row_cuts cuts;
  cuts.top_k = top_k;
  cuts.min_value = min_value;
  return sparse_rows(g, r0, r1, cuts, out, report, cancel);
}

}  // namespace tarvik::graph
