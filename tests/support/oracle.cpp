/*
 * Computes similarity results by brute force, for comparison to the bit. A matrix or CSR first
 * becomes one ascending neighbour set per vertex, and the binary searches rely on that order.
 * Whole rows are counted by marking, single pairs by lookup, and both feed the same score
 * function. Sparse forms pass each row through the cuts before laying it out as CSR, and no state
 * is kept between calls.
 */
#include "oracle.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <set>
#include <utility>

namespace tarvik::testing::oracle {
namespace {

using std::size_t;

// Seventeen significant digits tell any two finite doubles apart; the hex pattern also shows NaN
// payloads. The longest text is about 45 characters, so 64 are enough.
std::string bits_of(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return text;
}

// Unlike ==, this tells +0.0 from -0.0 and lets a NaN equal itself when the payloads match.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// k of p with every q: N(p) marked, then each N(q) counted against the marks.
std::vector<std::int32_t> shared_counts(const neighbourhoods &g, std::int32_t p) {
  std::vector<char> in_p(g.size(), 0);
  for (std::int32_t r : g[static_cast<size_t>(p)]) in_p[static_cast<size_t>(r)] = 1;
  std::vector<std::int32_t> k(g.size(), 0);
  for (size_t q = 0; q < g.size(); ++q) {
    // Sets must be free of repeats, or a neighbour would count twice. As each set holds its own
    // vertex, N(0) = N(1) = {0, 1} gives k = 2.
    for (std::int32_t r : g[q]) k[q] += in_p[static_cast<size_t>(r)];
  }
  return k;
}

double pair_value(const neighbourhoods &g, std::int32_t p, std::int32_t q, std::int32_t k) {
  // Without this case a vertex of degree 2 would score (4/5) * (4/5) against itself instead of
  // zero.
  if (p == q) return 0.0;
  return score(k, static_cast<std::int32_t>(g[static_cast<size_t>(p)].size()),
               static_cast<std::int32_t>(g[static_cast<size_t>(q)].size()));
}

// Row p through the cuts: its kept columns and their values, ascending.
std::vector<std::pair<std::int32_t, double>> kept_columns(const neighbourhoods &g, std::int32_t p, const cuts &c) {
  struct entry {
    double value;
    std::int64_t key;
    std::int32_t column;
  };
  std::vector<entry> row;
  const std::vector<std::int32_t> k = shared_counts(g, p);
  const vertex_set &own = g[static_cast<size_t>(p)];
  for (std::int32_t q = 0; q < static_cast<std::int32_t>(g.size()); ++q) {
    // An own edge to q shares at least q, which is in both sets, so own_edges narrows the default
    // candidates and never adds one.
    const bool candidate = c.own_edges ? std::binary_search(own.begin(), own.end(), q) : k[static_cast<size_t>(q)] > 0;
    if (q == p || !candidate) continue;
    const double s = pair_value(g, p, q, k[static_cast<size_t>(q)]);
    // A value equal to the minimum stays. The negated form makes a NaN minimum drop every column.
    if (c.min_value && !(s >= *c.min_value)) continue;
    const std::int64_t key = c.tie_key.empty() ? q : c.tie_key[static_cast<size_t>(q)];
    row.push_back({s, key, q});
  }
  // The sign is tested before the cast, which would turn a negative top_k into a huge size. A
  // top_k of 0 empties the row.
  if (c.top_k >= 0 && row.size() > static_cast<size_t>(c.top_k)) {
    std::sort(row.begin(), row.end(), [](const entry &a, const entry &b) {
      if (a.value != b.value) return a.value > b.value;
      // Columns are unique, so this order has no ties left and the unstable sort gives one result.
      // With top_k 2, values 0.6, 0.2, 0.2 at columns 4, 3, 1 and no tie keys keep columns 4 and
      // 1.
      return std::pair(a.key, a.column) < std::pair(b.key, b.column);
    });
    row.resize(static_cast<size_t>(c.top_k));
  }
  std::vector<std::pair<std::int32_t, double>> columns;
  for (const entry &e : row) columns.emplace_back(e.column, e.value);
  std::sort(columns.begin(), columns.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  return columns;
}

}  // namespace

neighbourhoods from_dense(const double *m, std::int32_t n) {
  neighbourhoods g(static_cast<size_t>(n));
  for (std::int32_t p = 0; p < n; ++p) {
    vertex_set &set = g[static_cast<size_t>(p)];
    for (std::int32_t q = 0; q < n; ++q) {
      // NaN fails the comparison and so is no neighbour. The factors are widened before
      // multiplying, since p * n can pass the 32-bit range.
      if (q == p || m[static_cast<size_t>(p) * static_cast<size_t>(n) + static_cast<size_t>(q)] > 0.0) {
        set.push_back(q);
      }
    }
  }
  return g;
}

neighbourhoods from_csr(std::int32_t n, const std::int64_t *indptr, const std::int32_t *indices,
                        const double *values) {
  neighbourhoods g(static_cast<size_t>(n));
  for (std::int32_t p = 0; p < n; ++p) {
    // The set sorts the indices and merges duplicates, so a pair stored as both 0.0 and 1.0 counts
    // once, as a neighbour.
    std::set<std::int32_t> set{p};
    for (std::int64_t i = indptr[p]; i < indptr[p + 1]; ++i) {
      if (values == nullptr || values[i] > 0.0) set.insert(indices[i]);
    }
    g[static_cast<size_t>(p)].assign(set.begin(), set.end());
  }
  return g;
}

// The smaller set looked up in the larger, so that a hub of many thousand
// neighbours costs little against its leaves.
std::int32_t common(const vertex_set &a, const vertex_set &b) {
  const vertex_set &small = a.size() <= b.size() ? a : b;
  const vertex_set &large = a.size() <= b.size() ? b : a;
  std::int32_t k = 0;
  for (std::int32_t x : small) k += std::binary_search(large.begin(), large.end(), x) ? 1 : 0;
  return k;
}

// For k = 2 and degrees 3 and 4 the denominators are 4 + 1 + 1 = 6 and 4 + 2 + 1 = 7, giving (4/6)
// * (4/7). With k no larger than either degree they are at least 1, so nothing divides by zero.
double score(std::int32_t k, std::int32_t degree_p, std::int32_t degree_q) {
  // Only p's and q's own neighbours beyond the shared ones, plus one, stand
  // beside twice the shared count in each denominator.
  const std::int32_t twice_shared = k + k;
  const std::int32_t below_p = twice_shared + (degree_p - k) + 1;
  const std::int32_t below_q = twice_shared + (degree_q - k) + 1;
  const double top = twice_shared;
  // Each quotient is rounded before the product; a single division of 16 by 42 could differ in the
  // last bit.
  const double left = top / static_cast<double>(below_p);
  const double right = top / static_cast<double>(below_q);
  return left * right;
}

double similarity(const neighbourhoods &g, std::int32_t p, std::int32_t q) {
  if (p == q) return 0.0;
  const vertex_set &a = g[static_cast<size_t>(p)];
  const vertex_set &b = g[static_cast<size_t>(q)];
  return score(common(a, b), static_cast<std::int32_t>(a.size()), static_cast<std::int32_t>(b.size()));
}

std::vector<double> dense_rows(const neighbourhoods &g, std::int32_t r0, std::int32_t r1) {
  const auto n = static_cast<std::int32_t>(g.size());
  std::vector<double> out;
  // r1 must not be below r0, or the cast makes the difference enormous.
  out.reserve(static_cast<size_t>(r1 - r0) * static_cast<size_t>(n));
  for (std::int32_t p = r0; p < r1; ++p) {
    const std::vector<std::int32_t> k = shared_counts(g, p);
    for (std::int32_t q = 0; q < n; ++q) out.push_back(pair_value(g, p, q, k[static_cast<size_t>(q)]));
  }
  return out;
}

sparse sparse_rows(const neighbourhoods &g, std::int32_t r0, std::int32_t r1, const cuts &c) {
  sparse out;
  for (std::int32_t p = r0; p < r1; ++p) {
    for (const auto &[q, value] : kept_columns(g, p, c)) {
      out.indices.push_back(q);
      out.values.push_back(value);
    }
    // Offsets count from the first requested row, not from row 0 of the graph. An empty row
    // repeats the previous offset.
    out.indptr.push_back(static_cast<std::int64_t>(out.indices.size()));
  }
  return out;
}

sparse symmetric(const neighbourhoods &g, const cuts &c) {
  const auto n = static_cast<std::int32_t>(g.size());
  std::vector<std::set<std::int32_t>> kept(static_cast<size_t>(n));
  for (std::int32_t p = 0; p < n; ++p) {
    for (const auto &[q, value] : kept_columns(g, p, c)) {
      // A cut may keep a pair from one side only: with top_k 1 a hub keeps one leaf while every
      // leaf may keep the hub. Entering both places makes the pattern symmetric, so a row can end
      // up longer than top_k.
      kept[static_cast<size_t>(p)].insert(q);
      kept[static_cast<size_t>(q)].insert(p);
    }
  }
  sparse out;
  for (std::int32_t p = 0; p < n; ++p) {
    for (std::int32_t q : kept[static_cast<size_t>(p)]) {
      out.indices.push_back(q);
      // The value is computed afresh because this place may have been kept only from row q.
      // Swapping p and q gives the same bits, as only the factors change places.
      out.values.push_back(similarity(g, p, q));
    }
    out.indptr.push_back(static_cast<std::int64_t>(out.indices.size()));
  }
  return out;
}

std::string difference(const sparse &got, const sparse &want) {
  if (got.indptr.size() != want.indptr.size()) {
    return "rows: " + std::to_string(got.indptr.size() - 1) + ", want " + std::to_string(want.indptr.size() - 1);
  }
  for (size_t row = 0; row + 1 < want.indptr.size(); ++row) {
    const std::int64_t begin = want.indptr[row], end = want.indptr[row + 1];
    // Matching offsets come first, so that the entry loop reads the same positions in both
    // results.
    if (got.indptr[row] != begin || got.indptr[row + 1] != end) {
      return "row " + std::to_string(row) + ": entries " + std::to_string(got.indptr[row]) + ".." +
             std::to_string(got.indptr[row + 1]) + ", want " + std::to_string(begin) + ".." + std::to_string(end);
    }
    for (std::int64_t i = begin; i < end; ++i) {
      const auto at = static_cast<size_t>(i);
      if (got.indices[at] != want.indices[at] || !same(got.values[at], want.values[at])) {
        return "row " + std::to_string(row) + " entry " + std::to_string(i - begin) + ": column " +
               std::to_string(got.indices[at]) + " = " + bits_of(got.values[at]) + ", want column " +
               std::to_string(want.indices[at]) + " = " + bits_of(want.values[at]);
      }
    }
  }
  return {};
}

std::string difference(std::span<const double> got, std::span<const double> want) {
  // Equal sizes are settled first because the loop indexes both buffers by the length of want.
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (!same(got[i], want[i])) {
      return "offset " + std::to_string(i) + ": " + bits_of(got[i]) + ", want " + bits_of(want[i]);
    }
  }
  return {};
}

}  // namespace tarvik::testing::oracle
