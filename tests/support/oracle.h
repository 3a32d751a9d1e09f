// An oracle of the graph library's own: neighbour sets as sorted vectors read
// straight from the matrix or the CSR, the similarity of each pair from its
// formula, and every query form (dense rows, sparse rows with their cuts, the
// graph's own edges, the symmetric top-k) as a plain filter and sort of those
// values. Nothing here calls the library or shares its code, so that the
// two can only agree by both being right. Every value is computed in the
// floating-point environment of the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvik::testing::oracle {

// N(p) for every p: ascending, without repeats, p itself always among them.
using vertex_set = std::vector<std::int32_t>;
using neighbourhoods = std::vector<vertex_set>;

// Run p of the n*n doubles of m gives N(p): q where m[p*n + q] > 0.0.
neighbourhoods from_dense(const double *m, std::int32_t n);
// Row p of the CSR gives N(p): q where any stored (p, q) has a value > 0.0
// (every stored q when values is null). The input must be valid: offsets
// from 0, never decreasing, indices in [0, n).
neighbourhoods from_csr(std::int32_t n, const std::int64_t *indptr, const std::int32_t *indices,
                        const double *values);

// |a & b| of two ascending sets.
std::int32_t common(const vertex_set &a, const vertex_set &b);

// The value of a pair that shares k neighbours, from the two degrees:
// t = 2k, d_p = t + (degree_p - k) + 1, d_q likewise, s = (t/d_p) * (t/d_q),
// the two quotients first.
double score(std::int32_t k, std::int32_t degree_p, std::int32_t degree_q);

// s(p, q) of the graph; +0.0 on the diagonal.
double similarity(const neighbourhoods &g, std::int32_t p, std::int32_t q);

// Rows [r0, r1) of the dense result, (r1 - r0) * n values.
std::vector<double> dense_rows(const neighbourhoods &g, std::int32_t r0, std::int32_t r1);
inline std::vector<double> dense(const neighbourhoods &g) {
  return dense_rows(g, 0, static_cast<std::int32_t>(g.size()));
}

// A sparse result: rows as CSR over n columns, columns ascending.
struct sparse {
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
};

// The cuts of a sparse query, in the order they apply:
//   own_edges: only q in N(p), q != p (otherwise every q != p with k > 0);
//   min_value: keep s >= *min_value;
//   top_k (negative: none): the top_k largest values of each row, equal
//     values to the lower key (tie_key[q], or q itself when tie_key is
//     empty), equal keys to the lower column.
struct cuts {
  std::int64_t top_k = -1;
  std::optional<double> min_value;
  std::span<const std::int32_t> tie_key = {};
  bool own_edges = false;
};

// Rows [r0, r1) through the cuts.
sparse sparse_rows(const neighbourhoods &g, std::int32_t r0, std::int32_t r1, const cuts &c = {});

// The whole graph, (p, q) kept when q is kept in row p or p in row q
// (after the cuts), with s(p, q) at every kept place.
sparse symmetric(const neighbourhoods &g, const cuts &c = {});

// The first place where two sparse results differ, as text; empty when
// they are the same to the bit.
std::string difference(const sparse &got, const sparse &want);

// The first offset where two dense buffers differ (bits, signs and NaN
// payloads), as text; empty when the same.
std::string difference(std::span<const double> got, std::span<const double> want);

}  // namespace tarvik::testing::oracle
