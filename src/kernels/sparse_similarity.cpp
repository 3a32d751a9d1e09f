#include "sparse_similarity.h"

namespace tarvik::kernels {
namespace {

// One increment of a shared count: a load and a store at a scattered index.
constexpr double increment_ns = 0.8;

}  // namespace

bool sparse_workspace::allocate(std::size_t n) noexcept {
  return counts.reset(n, true) && touched.reset(n) && shared.reset(n) && degree.reset(n) &&
         values.reset(n) && run.reset(n, true);
}

void write_sparse(double *m, const bit_rows &sets, const reverse_sets &reverse,
                  const simd_ops &ops, sparse_workspace &work, bool stream) noexcept {
  const std::size_t n = sets.n;
  std::int32_t *counts = work.counts.data();
  std::int32_t *touched = work.touched.data();
  double *run = work.run.data();
  for (std::size_t p = 0; p < n; ++p) {
    // k(p, q) = |{r in N(p) : r in N(q)}|, for every q that shares anything.
    std::size_t live = 0;
    for_each_neighbour(sets, p, [&](std::size_t r) {
      for (const std::int32_t *q = reverse.begin(r), *end = reverse.end(r); q != end; ++q) {
        if (counts[*q]++ == 0) touched[live++] = *q;
      }
    });
    for (std::size_t i = 0; i < live; ++i) {
      const std::int32_t q = touched[i];
      work.shared[i] = counts[q];
      work.degree[i] = sets.degree[static_cast<std::size_t>(q)];
      counts[q] = 0;
    }
    ops.similarities(work.shared.data(), sets.degree[p], work.degree.data(), live,
                     work.values.data());
    for (std::size_t i = 0; i < live; ++i) run[touched[i]] = work.values[i];
    run[p] = 0.0;
    ops.store_run(m + p * n, run, n, stream);
    for (std::size_t i = 0; i < live; ++i) run[touched[i]] = 0.0;
  }
  ops.finish_stores();
}

double sparse_cost_ns(const bit_rows &sets, const std::int32_t *in_degree,
                      const simd_ops &ops) noexcept {
  double increments = 0;
  for (std::size_t r = 0; r < sets.n; ++r) {
    increments += static_cast<double>(in_degree[r]) * static_cast<double>(in_degree[r]);
  }
  const double values = increments < static_cast<double>(sets.n) * static_cast<double>(sets.n)
                            ? increments
                            : static_cast<double>(sets.n) * static_cast<double>(sets.n);
  return increments * increment_ns + values * ops.value_ns;
}

double sparse_cost_floor_ns(const bit_rows &sets) noexcept {
  // The sum of squared in-degrees is at least (sum of degrees)^2 / n.
  double edges = 0;
  for (std::size_t p = 0; p < sets.n; ++p) edges += static_cast<double>(sets.degree[p]);
  const double increments = edges * edges / static_cast<double>(sets.n);
  return increments * increment_ns;
}

}  // namespace tarvik::kernels
