#include "sparse_similarity.h"

#include <cmath>

namespace tarvik::kernels {
namespace {

// One increment of a shared count, at a scattered index in cache.
constexpr double increment_ns = 0.5;

}  // namespace

bool sparse_workspace::allocate(std::size_t n) noexcept {
  const std::size_t gap = 16;  // 64 bytes between the two halves' 4 KiB phases
  if (n > (SIZE_MAX - gap) / 2 || !block.reset(2 * n + gap, true)) return false;
  counts = block.data();
  touched = block.data() + n + gap;
  return shared.reset(n) && degree.reset(n) && values.reset(n) && run.reset(n, true);
}

void write_sparse(double *m, const neighbour_sets &sets, const reverse_sets &reverse,
                  const simd_ops &ops, sparse_workspace &work, bool stream) noexcept {
  const std::size_t n = sets.n;
  const std::int32_t *degree = sets.degree.data();
  std::int32_t *counts = work.counts;
  std::int32_t *touched = work.touched;
  double *run = work.run.data();
  for (std::size_t p = 0; p < n; ++p) {
    // counts[q] = |{r in N(p) : r in N(q)}| = k(p, q), for every q that
    // shares anything; touched lists those q. Branch-free: the slot past the
    // live ones is written every time and kept only on a first touch.
    std::size_t live = 0;
    for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
      for (const std::int32_t *q = reverse.begin(*r), *end = reverse.end(*r); q != end; ++q) {
        touched[live] = *q;
        live += counts[*q]++ == 0;
      }
    }
    for (std::size_t i = 0; i < live; ++i) {
      const std::int32_t q = touched[i];
      work.shared[i] = counts[q];
      work.degree[i] = degree[q];
      counts[q] = 0;
    }
    ops.similarities(work.shared.data(), degree[p], work.degree.data(), live, work.values.data());
    for (std::size_t i = 0; i < live; ++i) run[touched[i]] = work.values[i];
    run[p] = 0.0;  // the diagonal
    ops.store_run(m + p * n, run, n, stream);
    for (std::size_t i = 0; i < live; ++i) run[touched[i]] = 0.0;
  }
  ops.finish_stores();
}

double sparse_cost_ns(std::size_t n, const std::int32_t *in_degree) noexcept {
  double increments = 0;
  for (std::size_t r = 0; r < n; ++r) {
    increments += static_cast<double>(in_degree[r]) * static_cast<double>(in_degree[r]);
  }
  return increments * increment_ns;
}

std::size_t sparse_member_limit(std::size_t n, double dense_ns) noexcept {
  // The sum of squared in-degrees is at least (sum of degrees)^2 / n.
  const double limit = std::sqrt(dense_ns / increment_ns * static_cast<double>(n));
  return limit >= static_cast<double>(SIZE_MAX / 2) ? SIZE_MAX / 2 : static_cast<std::size_t>(limit);
}

}  // namespace tarvik::kernels
