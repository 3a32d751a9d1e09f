// The portable paths (scalar, and x86-64-v2 where built) on the headline
// workloads, beside the in-place floor they are judged against: one pass
// reading every entry and comparing it with zero, then one pass writing every
// entry with streaming stores. Each row's x_floor is its time over one copy;
// a path's multiple of the in-place floor is its x_floor over the floor
// row's, both from the same run:
//   scripts/bench.sh --benchmark_filter='portable'   (or taskset -c CORE)
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "workloads.h"

namespace tarvik::bench {
namespace {

using kernels::strategy;

// The entries above zero, as fast as this machine can read them.
#if defined(__x86_64__)
__attribute__((target("avx2,popcnt"))) std::size_t positives_avx2(const double *m, std::size_t n) {
  const __m256d zero = _mm256_setzero_pd();
  std::size_t set = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_prefetch(reinterpret_cast<const char *>(m + i + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(m + i + 1032), _MM_HINT_T0);
    unsigned bits = 0;
    for (std::size_t j = 0; j < 16; j += 4) {
      bits |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(m + i + j), zero, _CMP_GT_OQ))) << j;
    }
    set += static_cast<std::size_t>(_mm_popcnt_u32(bits));
  }
  for (; i < n; ++i) set += m[i] > 0.0;
  return set;
}
#endif

std::size_t positives(const double *m, std::size_t n) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return positives_avx2(m, n);
#endif
  std::size_t set = 0;
  for (std::size_t i = 0; i < n; ++i) set += m[i] > 0.0;
  return set;
}

void portable_floor(benchmark::State &state, workload_fn get) {
  const workload &w = get();
  std::vector<double> work;
  state.SetLabel(w.name + " in-place floor");
  std::size_t positives_seen = 0;
  time_in_place(state, w.matrix, work, [&](double *m) {
    const std::size_t n = w.matrix.size();
    positives_seen += positives(m, n);
#if defined(__x86_64__)
    const __m128d zero = _mm_setzero_pd();
    std::size_t i = 0;
    for (; i < n && (reinterpret_cast<std::uintptr_t>(m + i) & 15) != 0; ++i) m[i] = 0.0;
    for (; i + 2 <= n; i += 2) _mm_stream_pd(m + i, zero);
    for (; i < n; ++i) m[i] = 0.0;
    _mm_sfence();
#else
    for (std::size_t i = 0; i < n; ++i) m[i] = 0.0;
#endif
  });
  benchmark::DoNotOptimize(positives_seen);
}

void portable(benchmark::State &state, workload_fn get, const char *which, strategy how) {
  const workload &w = get();
  const kernels::isa_descriptor *isa = kernels::find_isa(which);
  if (isa == nullptr || !kernels::supported(*isa)) {
    state.SkipWithError("instruction set not supported here");
    return;
  }
  const auto n = static_cast<std::int32_t>(w.n);
  std::vector<double> work = w.matrix;
  const strategy ran = kernels::shared_neighbour_similarity(work.data(), n, *isa, how);
  state.SetLabel(w.name + " " + isa->name + (ran == strategy::dense ? "/dense" : "/sparse"));
  time_in_place(state, w.matrix, work, [&](double *m) {
    kernels::shared_neighbour_similarity(m, n, *isa, how);
  });
}

#define FLOOR(name) \
  BENCHMARK_CAPTURE(portable_floor, name, name)->UseManualTime()->Unit(benchmark::kMillisecond)
#define PORTABLE(name, which) \
  BENCHMARK_CAPTURE(portable, name##_##which, name, #which, strategy::automatic) \
      ->UseManualTime()->Unit(benchmark::kMillisecond)
// Each strategy forced, to check the cost constants: automatic should be
// the faster of the two.
#define FORCED(name, which, how) \
  BENCHMARK_CAPTURE(portable, name##_##which##_##how, name, #which, strategy::how) \
      ->UseManualTime()->Unit(benchmark::kMillisecond)

FLOOR(random_8000);
PORTABLE(random_8000, scalar);
PORTABLE(random_8000, x86_64_v2);
FLOOR(power_law_8000);
PORTABLE(power_law_8000, scalar);
PORTABLE(power_law_8000, x86_64_v2);
FLOOR(half_dense_2000);
PORTABLE(half_dense_2000, scalar);
PORTABLE(half_dense_2000, x86_64_v2);

// Near where the two strategies cost the same on these paths.
const workload &random_2000_d200() { return random_graph(2000, 200); }
FORCED(random_2000_d200, scalar, automatic);
FORCED(random_2000_d200, scalar, dense);
FORCED(random_2000_d200, scalar, sparse);
FORCED(random_2000_d200, x86_64_v2, automatic);
FORCED(random_2000_d200, x86_64_v2, dense);
FORCED(random_2000_d200, x86_64_v2, sparse);

}  // namespace
}  // namespace tarvik::bench
