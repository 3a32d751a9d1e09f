// Sparse rows: the pairs of each row that share a neighbour, in column
// order, cut to a threshold and to the top k of the row. Rows of a handle
// with lists are counted from the transpose, touching only what they share;
// rows of a dense handle are written dense, 64 at a time, and read back.
#include <algorithm>
#include <cstring>

#include "kernels/dense_similarity.h"
#include "queries.h"

namespace tarvik::graph {
namespace {

// The k-th largest (1 <= k <= count) of count positive doubles, whose bit
// patterns order as the values do: by bytes from the highest bit in which
// the remaining keys differ, each pass keeping the keys of the byte that
// holds it, and a few last ones by insertion; `keys` (count entries) is
// scratch. A comparison select mispredicts on these values, most of them
// tied.
double kth_largest(const double *values, std::size_t count, std::size_t k, std::uint64_t *keys) noexcept {
  std::memcpy(keys, values, count * sizeof(double));
  std::size_t m = count;
  while (m > 16) {
    std::uint64_t all = ~std::uint64_t{0}, any = 0;
    for (std::size_t i = 0; i < m; ++i) {
      all &= keys[i];
      any |= keys[i];
    }
    if (all == any) break;  // all equal
    const int top = 63 - __builtin_clzll(all ^ any);
    const int shift = top >= 7 ? top - 7 : 0;
    std::uint32_t histogram[256] = {};
    for (std::size_t i = 0; i < m; ++i) ++histogram[(keys[i] >> shift) & 0xff];
    unsigned digit = 255;
    while (histogram[digit] < k) k -= histogram[digit--];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m; ++i) {
      keys[kept] = keys[i];
      kept += ((keys[i] >> shift) & 0xff) == digit;
    }
    m = kept;
  }
  // Largest first, by insertion.
  for (std::size_t i = 1; i < m; ++i) {
    const std::uint64_t v = keys[i];
    std::size_t j = i;
    for (; j > 0 && keys[j - 1] < v; --j) keys[j] = keys[j - 1];
    keys[j] = v;
  }
  double out;
  std::memcpy(&out, &keys[m > 0 && k <= m ? k - 1 : 0], sizeof out);
  return out;
}

// One row's candidates (columns ascending, values > 0) through the filters,
// appended to the result.
class row_writer {
 public:
  row_writer(tarvik_sparse &out, std::int64_t top_k, const double *min_value) noexcept
      : out_(out), top_k_(top_k), min_value_(min_value) {}

  bool allocate(std::size_t n) noexcept { return order_.reset(n > 0 ? n : 1); }

  bool emit(std::size_t row, std::int32_t *cols, double *values, std::size_t count) noexcept {
    if (min_value_ != nullptr) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (values[i] >= *min_value_) {
          cols[kept] = cols[i];
          values[kept++] = values[i];
        }
      }
      count = kept;
    }
    const std::size_t at = out_.entries;
    if (top_k_ >= 0 && count > static_cast<std::uint64_t>(top_k_)) {
      const auto k = static_cast<std::size_t>(top_k_);
      if (!reserve(at + k)) return false;
      std::size_t kept = 0;
      if (k > 0) {
        // The k-th largest value, t: every value above it is kept, and of
        // those equal to it the ones of the lowest columns, which come first.
        const double t = kth_largest(values, count, k, order_.data());
        std::size_t ties = k;
        for (std::size_t i = 0; i < count; ++i) ties -= values[i] > t;
        for (std::size_t i = 0; i < count && kept < k; ++i) {
          const bool keep = values[i] > t || (values[i] == t && ties > 0);
          ties -= values[i] == t && keep;
          out_.indices[at + kept] = cols[i];
          out_.values[at + kept] = values[i];
          kept += keep;
        }
      }
      count = kept;
    } else {
      if (!reserve(at + count)) return false;
      std::memcpy(out_.indices.data() + at, cols, count * sizeof(std::int32_t));
      std::memcpy(out_.values.data() + at, values, count * sizeof(double));
    }
    out_.entries = at + count;
    out_.indptr[row + 1] = static_cast<std::int64_t>(out_.entries);
    return true;
  }

 private:
  bool reserve(std::size_t need) noexcept {
    return out_.indices.reserve(need) && out_.values.reserve(need);
  }

  tarvik_sparse &out_;
  std::int64_t top_k_;
  const double *min_value_;
  scratch<std::uint64_t> order_;  // the candidates' values, for selecting the top k
};

// Sorts the distinct columns a[0 .. count), all within [lo, hi], using tmp
// (count entries): insertion for a few, else least significant digit first
// by bytes of q - lo, as many passes as the span needs. A comparison sort
// of these lists, which are interleaved runs of ascending columns,
// mispredicts most of its branches.
void sort_columns(std::int32_t *a, std::size_t count, std::int32_t lo, std::int32_t hi, std::int32_t *tmp) noexcept {
  if (count <= 24) {
    for (std::size_t i = 1; i < count; ++i) {
      const std::int32_t v = a[i];
      std::size_t j = i;
      for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  const auto span = static_cast<std::uint32_t>(hi - lo);
  std::int32_t *from = a, *to = tmp;
  for (unsigned shift = 0; shift == 0 || (span >> shift) != 0; shift += 8) {
    std::uint32_t start[257] = {};
    for (std::size_t i = 0; i < count; ++i) ++start[((static_cast<std::uint32_t>(from[i] - lo) >> shift) & 0xff) + 1];
    for (unsigned d = 1; d < 257; ++d) start[d] += start[d - 1];
    for (std::size_t i = 0; i < count; ++i) {
      to[start[(static_cast<std::uint32_t>(from[i] - lo) >> shift) & 0xff]++] = from[i];
    }
    std::int32_t *t = from;
    from = to;
    to = t;
  }
  if (from != a) std::memcpy(a, from, count * sizeof(std::int32_t));
}

// Rows of a handle with lists, from the transpose.
bool sparse_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer) noexcept {
  const kernels::neighbour_sets &sets = g.sets;
  const kernels::simd_ops &ops = g.isa->kernels;
  const std::size_t n = sets.n;
  scratch<std::int32_t> counts(n, true), touched(n + 1), shared(n), degree(n);
  scratch<double> values(n);
  if (!counts.ok() || !touched.ok() || !shared.ok() || !degree.ok() || !values.ok()) return false;
  for (std::size_t p = r0; p < r1; ++p) {
    // Each reverse list ascends: its ends bound the columns of the row.
    std::int32_t lo = static_cast<std::int32_t>(p), hi = lo;
    std::size_t increments = 0;
    for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
      lo = std::min(lo, *g.reverse.begin(*r));
      hi = std::max(hi, g.reverse.end(*r)[-1]);
      increments += static_cast<std::size_t>(g.reverse.end(*r) - g.reverse.begin(*r));
    }
    const auto span = static_cast<std::size_t>(hi - lo) + 1;
    std::size_t count = 0;
    if (span <= 2 * increments + 64) {
      // Columns close together: count, then read the counts of the span in
      // order, which needs no list of the touched and no sort.
      for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
        for (const std::int32_t *q = g.reverse.begin(*r), *end = g.reverse.end(*r); q != end; ++q) ++counts[*q];
      }
      counts[p] = 0;  // the diagonal is no entry
      for (auto q = static_cast<std::size_t>(lo); q <= static_cast<std::size_t>(hi); ++q) {
        const std::int32_t k = counts[q];
        touched[count] = static_cast<std::int32_t>(q);
        shared[count] = k;
        degree[count] = sets.degree[q];
        count += k != 0;
        counts[q] = 0;
      }
    } else {
      // Columns far apart: list each as it is first counted (most are, in
      // such rows, so the branch is predicted), then sort the list.
      std::size_t live = 0;
      for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
        for (const std::int32_t *q = g.reverse.begin(*r), *end = g.reverse.end(*r); q != end; ++q) {
          if (counts[*q]++ == 0) touched[live++] = *q;
        }
      }
      // shared serves as the sort's second buffer; it is filled after.
      sort_columns(touched.data(), live, lo, hi, shared.data());
      for (std::size_t i = 0; i < live; ++i) {
        const std::int32_t q = touched[i];
        if (static_cast<std::size_t>(q) != p) {
          touched[count] = q;
          shared[count] = counts[q];
          degree[count++] = sets.degree[q];
        }
        counts[q] = 0;
      }
    }
    ops.similarities(shared.data(), sets.degree[p], degree.data(), count, values.data());
    if (!writer.emit(p - r0, touched.data(), values.data(), count)) return false;
  }
  return true;
}

// Rows of a dense handle: 64 dense rows at a time, read back.
bool sparse_from_bits(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer) noexcept {
  const std::size_t n = g.n();
  constexpr std::size_t B = kernels::tile_rows;
  scratch<double> block(B * n);
  scratch<std::int32_t> cols(n);
  scratch<double> values(n);
  kernels::dense_workspace work;
  if (!block.ok() || !cols.ok() || !values.ok() || !work.allocate()) return false;
  for (std::size_t c0 = r0; c0 < r1;) {
    // Chunks end at block edges, so that each tile is counted once.
    std::size_t c1 = (c0 / B + 1) * B;
    if (c1 > r1) c1 = r1;
    kernels::write_dense_rows(block.data(), n, c0, c1, g.sets, *g.isa, work);
    for (std::size_t p = c0; p < c1; ++p) {
      const double *row = block.data() + (p - c0) * n;
      std::size_t count = 0;
      for (std::size_t q = 0; q < n; ++q) {
        // The diagonal is +0.0, so it never passes.
        if (row[q] > 0.0) {
          cols[count] = static_cast<std::int32_t>(q);
          values[count++] = row[q];
        }
      }
      if (!writer.emit(p - r0, cols.data(), values.data(), count)) return false;
    }
    c0 = c1;
  }
  return true;
}

void release(tarvik_sparse *s) noexcept { tarvik_sparse_free(s); }

}  // namespace

tarvik_status sparse_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, std::int64_t top_k,
                          const double *min_value, tarvik_sparse *&out) noexcept {
  void *block = heap::allocate(sizeof(tarvik_sparse));
  if (block == nullptr) return TARVIK_OUT_OF_MEMORY;
  tarvik_sparse *result = new (block) tarvik_sparse();
  result->rows = r1 - r0;
  result->columns = g.n();
  row_writer writer(*result, top_k, min_value);
  if (!result->indptr.reset(r1 - r0 + 1) || !writer.allocate(g.n()) || !result->indices.reserve(1) ||
      !result->values.reserve(1)) {
    release(result);
    return TARVIK_OUT_OF_MEMORY;
  }
  result->indptr[0] = 0;
  const bool done = g.dense ? sparse_from_bits(g, r0, r1, writer) : sparse_from_lists(g, r0, r1, writer);
  if (!done) {
    release(result);
    return TARVIK_OUT_OF_MEMORY;
  }
  out = result;
  return TARVIK_OK;
}

}  // namespace tarvik::graph
