#include "sparse_similarity.h"

#include <cmath>

namespace tarvik::kernels {
namespace {

// Finishing a run of n entries whose counts took `increments` increments:
// only its touched entries (at most one per increment, built in cache and
// copied out), or the whole run in one vector pass.
double touched_finish_ns(double increments, std::size_t n, const cost_model &costs) noexcept {
  return increments * (costs.touched_ns + costs.value_ns) + static_cast<double>(n) * costs.copy_ns;
}

double whole_finish_ns(std::size_t n, const cost_model &costs) noexcept {
  return static_cast<double>(n) * costs.value_ns;
}

// The one rule, for the writer and the estimate alike: whether such a run is
// finished through its touched entries rather than whole. The touched list
// has n slots and takes a write per increment, so a run of more than n
// increments is always finished whole, whatever the costs say.
bool touched_pays(double increments, std::size_t n, const cost_model &costs) noexcept {
  return increments <= static_cast<double>(n) &&
         !(touched_finish_ns(increments, n, costs) > whole_finish_ns(n, costs));
}

// Whether adding r's reverse set as a bitmap (n / 16 vector steps) beats one
// increment per member.
bool heavy(std::size_t n, std::int32_t in_degree, const isa_descriptor &isa) noexcept {
  return static_cast<double>(in_degree) * isa.costs.increment_ns >
         static_cast<double>(n) / 16 * isa.costs.bit_chunk_ns;
}

}  // namespace

bool sparse_workspace::allocate(const neighbour_sets &sets, const reverse_sets &reverse,
                                const std::int32_t *in_degree, const isa_descriptor &isa) noexcept {
  const std::size_t n = sets.n;
  const std::size_t gap = 16;  // 64 bytes between the two halves' 4 KiB phases
  if (n > (SIZE_MAX - gap) / 2 || !block.reset(2 * n + gap, true)) return false;
  counts = block.data();
  touched = block.data() + n + gap;
  if (!run.reset(n, true) || !heavy_slot.reset(n)) {
    return false;
  }
  std::size_t heavies = 0;
  for (std::size_t r = 0; r < n; ++r) {
    heavy_slot[r] = heavy(n, in_degree[r], isa) ? static_cast<std::int32_t>(heavies++) : -1;
  }
  if (heavies == 0) return true;
  heavy_words = (n + 63) / 64;
  if (heavies > SIZE_MAX / 8 / heavy_words || !heavy_bits.reset(heavies * heavy_words, true)) {
    return false;
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (heavy_slot[r] < 0) continue;
    std::uint64_t *bits = heavy_bits.data() + static_cast<std::size_t>(heavy_slot[r]) * heavy_words;
    for (const std::int32_t *q = reverse.begin(r); q != reverse.end(r); ++q) {
      bits[*q / 64] |= std::uint64_t{1} << (*q % 64);
    }
  }
  return true;
}

std::size_t write_sparse(double *out, std::size_t stride, std::size_t r0, std::size_t r1,
                         const neighbour_sets &sets, const reverse_sets &reverse, const isa_descriptor &isa,
                         sparse_workspace &work, bool stream, scatter_rows scatter) noexcept {
  std::size_t touched_runs = 0;
  const simd_ops &ops = isa.kernels;
  const std::size_t n = sets.n;
  const std::int32_t *degree = sets.degree.data();
  std::int32_t *counts = work.counts;
  std::int32_t *touched = work.touched;
  double *run = work.run.data();
  for (std::size_t p = r0; p < r1; ++p) {
    double *m_p = out + (p - r0) * stride;
    // counts[q] = |{r in N(p) : r in N(q)}| = k(p, q), for every q that
    // shares anything. A run expected to share with many (or touched by
    // bitmaps) is finished whole; otherwise only its touched entries are,
    // and `touched` lists them as they are first counted.
    std::size_t increments = 0;
    bool bitmaps = false;
    for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
      increments += static_cast<std::size_t>(reverse.end(*r) - reverse.begin(*r));
      bitmaps = bitmaps || work.heavy_slot[*r] >= 0;
    }
    const bool whole = bitmaps || !touched_pays(static_cast<double>(increments), n, isa.costs);
    if (whole) {
      for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
        const std::int32_t slot = work.heavy_slot[*r];
        if (slot >= 0) {
          ops.add_bits(counts, work.heavy_bits.data() + static_cast<std::size_t>(slot) * work.heavy_words, n);
          continue;
        }
        for (const std::int32_t *q = reverse.begin(*r), *end = reverse.end(*r); q != end; ++q) ++counts[*q];
      }
      counts[p] = 0;  // the diagonal: +0.0
      ops.finish_run(counts, degree, degree[p], n, m_p, stream);
      continue;
    }
    ++touched_runs;
    // Branch-free: the slot past the live ones is written every time and
    // kept only on a first touch. Before the i-th increment live <= i < n,
    // so every write is in bounds.
    std::size_t live = 0;
    for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
      for (const std::int32_t *q = reverse.begin(*r), *end = reverse.end(*r); q != end; ++q) {
        touched[live] = *q;
        live += counts[*q]++ == 0;
      }
    }
    counts[p] = 0;  // the diagonal: +0.0
    ops.finish_touched(counts, degree, degree[p], touched, live, run);
    if (scatter.vouches(p)) {
      for (std::size_t i = 0; i < live; ++i) {
        const auto q = static_cast<std::size_t>(touched[i]);
        m_p[q] = run[q];
        run[q] = 0.0;
      }
      m_p[p] = 0.0;
      continue;
    }
    ops.store_run(m_p, run, n, stream);
    for (std::size_t i = 0; i < live; ++i) run[touched[i]] = 0.0;
  }
  ops.finish_stores();
  return touched_runs;
}

double sparse_cost_ns(const neighbour_sets &sets, const std::int32_t *in_degree,
                      const isa_descriptor &isa) noexcept {
  const std::size_t n = sets.n;
  const double chunks = static_cast<double>(n) / 16;
  const double whole_run = whole_finish_ns(n, isa.costs);
  double cost = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double d = static_cast<double>(in_degree[r]);
    // A heavy vertex costs one bitmap pass for each run it is in.
    cost += heavy(n, in_degree[r], isa) ? d * chunks * isa.costs.bit_chunk_ns : d * d * isa.costs.increment_ns;
  }
  // Finishing each run: its touched entries, or the whole run.
  for (std::size_t p = 0; p < n; ++p) {
    double increments = 0;
    for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) increments += in_degree[*r];
    cost += touched_pays(increments, n, isa.costs) ? touched_finish_ns(increments, n, isa.costs)
                                                   : whole_run;
  }
  return cost;
}

bool finishes_touched(double increments, std::size_t n, const cost_model &costs) noexcept {
  return touched_pays(increments, n, costs);
}

double run_finish_ns(double increments, std::size_t n, const cost_model &costs) noexcept {
  return touched_pays(increments, n, costs) ? touched_finish_ns(increments, n, costs) : whole_finish_ns(n, costs);
}

std::size_t sparse_member_limit(std::size_t n, double dense_ns, const isa_descriptor &isa) noexcept {
  // Each list member costs at least min(E / n increments, one bitmap pass)
  // on average: with E members the sum of squared in-degrees is at least
  // E^2 / n, and a heavy vertex costs one bitmap pass per member.
  const double by_increments = std::sqrt(dense_ns / isa.costs.increment_ns * static_cast<double>(n));
  const double by_bitmaps = dense_ns / (static_cast<double>(n) / 16 * isa.costs.bit_chunk_ns);
  const double limit = by_increments > by_bitmaps ? by_increments : by_bitmaps;
  // Not below the bound, NaN included (from costs that are NaN), is no limit.
  if (!(limit < static_cast<double>(SIZE_MAX / 2))) return SIZE_MAX / 2;
  // Below zero (from negative costs, -inf included), no member pays.
  return limit > 0.0 ? static_cast<std::size_t>(limit) : 0;
}

}  // namespace tarvik::kernels
