#include "row_select.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  include <immintrin.h>
#endif

#include "isa_choice.h"

namespace tarvik::graph {

// The place of an element among others ordered by `before`: how many come
// before it, and how many are equal to it (neither before nor after).
struct select_rank {
  std::size_t ahead = 0, equal = 0;
};

// The passes over a row: the same results, by plain loops or by vectors.
//   row_max: the largest of v[0 .. count), count > 0.
//   first_equal: the first place i of v[0 .. count) with v[i] == x (one
//     exists).
//   floor: for k <= lanes < count, a value that at least k of v[0 ..
//     count) reach (see lane_floor).
//   kth_largest: the k-th largest of x[0 .. m), k <= m, for the m and k
//     that small_count and small_excess allow, and its rank among them.
//   survivors: the candidates of v[0 .. count) (and cols) with a value >=
//     floor moved to the front, in order, in place; returns how many.
//     Nothing past count is written.
struct row_loops {
  const char *name;
  std::size_t small_count, small_excess;  // kth_largest takes m <= small_count, m - k <= small_excess
  double (*row_max)(const double *v, std::size_t count) noexcept;
  std::size_t (*first_equal)(const double *v, std::size_t count, double x) noexcept;
  double (*floor)(const double *v, std::size_t count, std::size_t k) noexcept;
  double (*kth_largest)(const double *x, std::size_t m, std::size_t k, select_rank &place) noexcept;
  std::size_t (*survivors)(std::int32_t *cols, double *v, std::size_t count, double floor) noexcept;
};

namespace {

using rank = select_rank;

constexpr double below_all = -std::numeric_limits<double>::infinity();

constexpr auto larger = [](double a, double b) noexcept { return a > b; };

// The least of the maxima of the k groups of values[0 .. count), count > k,
// candidate i in group i mod k.
double group_floor(const double *values, std::size_t count, std::size_t k, double *maxima) noexcept {
  for (std::size_t j = 0; j < k; ++j) maxima[j] = values[j];
  std::size_t i = k;
  for (; i + k <= count; i += k) {
    for (std::size_t j = 0; j < k; ++j) maxima[j] = values[i + j] > maxima[j] ? values[i + j] : maxima[j];
  }
  for (std::size_t j = 0; i < count; ++i, ++j) maxima[j] = values[i] > maxima[j] ? values[i] : maxima[j];
  double least = maxima[0];
  for (std::size_t j = 1; j < k; ++j) least = maxima[j] < least ? maxima[j] : least;
  return least;
}

// The floor of k <= lanes: the k-th largest of the maxima of `lanes` groups
// (group j holds the candidates i with i mod lanes = j), or a value near
// and below it: much nearer the k-th best than the least of k maxima, the
// floor of larger k. The vectors rank the 32 maxima by counting. The plain
// passes halve a range of bits [lo, hi) a few times (positive doubles are
// ordered as their bits are, as integers), with at least k maxima at or
// above lo and fewer than k at or above hi: from the least maximum (every
// group has one, as count > lanes) to past the largest. Any lo of the way
// is a floor; the last is close enough that few candidates pass it that do
// not belong to the top k.
constexpr std::size_t lanes = 32;
constexpr int halvings = 6;

std::int64_t bits_of(double x) noexcept { return std::bit_cast<std::int64_t>(x); }

// The k-th largest of x[0 .. m), m - k < S, as the (m - k + 1)-th least:
// the S least so far, ascending, each value passed down them by a minimum
// and a maximum per place, with no branch.
template <std::size_t S>
double kth_by_least(const double *x, std::size_t m, std::size_t k) noexcept {
  double least[S];
  for (std::size_t s = 0; s < S; ++s) least[s] = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m; ++i) {
    double c = x[i];
    for (std::size_t s = 0; s < S; ++s) {
      const double low = c < least[s] ? c : least[s];
      c = c < least[s] ? least[s] : c;
      least[s] = low;
    }
  }
  return least[m - k];
}

namespace plain {

double row_max(const double *v, std::size_t count) noexcept {
  double m[4] = {below_all, below_all, below_all, below_all};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) m[j] = v[i + j] > m[j] ? v[i + j] : m[j];
  }
  for (; i < count; ++i) m[0] = v[i] > m[0] ? v[i] : m[0];
  const double a = m[0] > m[1] ? m[0] : m[1], b = m[2] > m[3] ? m[2] : m[3];
  return a > b ? a : b;
}

std::size_t first_equal(const double *v, std::size_t, double x) noexcept {
  std::size_t at = 0;
  while (v[at] != x) ++at;
  return at;
}

double lane_floor(const double *v, std::size_t count, std::size_t k) noexcept {
  double m[lanes];
  for (std::size_t j = 0; j < lanes; ++j) m[j] = v[j];
  std::size_t i = lanes;
  for (; i + lanes <= count; i += lanes) {
    for (std::size_t j = 0; j < lanes; ++j) m[j] = v[i + j] > m[j] ? v[i + j] : m[j];
  }
  for (std::size_t j = 0; i < count; ++i, ++j) m[j] = v[i] > m[j] ? v[i] : m[j];
  std::int64_t lo = bits_of(m[0]), hi = lo;
  for (std::size_t j = 1; j < lanes; ++j) {
    lo = std::min(lo, bits_of(m[j]));
    hi = std::max(hi, bits_of(m[j]));
  }
  ++hi;
  for (int step = 0; step < halvings && hi - lo > 1; ++step) {
    const std::int64_t mid = lo + static_cast<std::int64_t>(static_cast<std::uint64_t>(hi - lo) / 2);
    const double at = std::bit_cast<double>(mid);
    std::size_t reach = 0;
    for (std::size_t j = 0; j < lanes; ++j) reach += m[j] >= at;
    (reach >= k ? lo : hi) = mid;
  }
  return std::bit_cast<double>(lo);
}

double kth_largest(const double *x, std::size_t m, std::size_t k, rank &place) noexcept {
  const std::size_t excess = m - k;
  const double t = excess < 2 ? kth_by_least<2>(x, m, k) : excess < 4 ? kth_by_least<4>(x, m, k)
                                                                      : kth_by_least<8>(x, m, k);
  place = {};
  for (std::size_t j = 0; j < m; ++j) {
    place.ahead += x[j] > t;
    place.equal += x[j] == t;
  }
  return t;
}

std::size_t survivors(std::int32_t *cols, double *v, std::size_t count, double floor) noexcept {
  std::size_t m = 0, i = 0;
  // Blocks of 8 without a survivor, the most, cost a maximum and a branch.
  // A survivor moves to m <= its place, after that place is read.
  for (; i + 8 <= count; i += 8) {
    const double a = v[i] > v[i + 1] ? v[i] : v[i + 1], b = v[i + 2] > v[i + 3] ? v[i + 2] : v[i + 3];
    const double c = v[i + 4] > v[i + 5] ? v[i + 4] : v[i + 5], d = v[i + 6] > v[i + 7] ? v[i + 6] : v[i + 7];
    const double ab = a > b ? a : b, cd = c > d ? c : d;
    if (!((ab > cd ? ab : cd) >= floor)) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      const double x = v[j];
      const std::int32_t col = cols[j];
      v[m] = x;
      cols[m] = col;
      m += x >= floor;
    }
  }
  for (; i < count; ++i) {
    const double x = v[i];
    const std::int32_t col = cols[i];
    v[m] = x;
    cols[m] = col;
    m += x >= floor;
  }
  return m;
}

constexpr row_loops loops{"plain", SIZE_MAX, 7, row_max, first_equal, lane_floor, kth_largest, survivors};

}  // namespace plain

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define TARVIK_ROW_SELECT_AVX512 1
// GCC 12's own AVX-512 headers trip the uninitialised-value warnings.
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wuninitialized"
#  if !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
namespace avx512 {

#  define TARVIK_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,popcnt")))

TARVIK_AVX512 inline __mmask8 first_lanes(std::size_t left) noexcept {
  return static_cast<__mmask8>((1u << left) - 1u);
}

TARVIK_AVX512 double row_max(const double *v, std::size_t count) noexcept {
  const __m512d none = _mm512_set1_pd(below_all);
  __m512d m0 = none, m1 = none, m2 = none, m3 = none;
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    m0 = _mm512_max_pd(_mm512_loadu_pd(v + i), m0);
    m1 = _mm512_max_pd(_mm512_loadu_pd(v + i + 8), m1);
    m2 = _mm512_max_pd(_mm512_loadu_pd(v + i + 16), m2);
    m3 = _mm512_max_pd(_mm512_loadu_pd(v + i + 24), m3);
  }
  for (; i + 8 <= count; i += 8) m0 = _mm512_max_pd(_mm512_loadu_pd(v + i), m0);
  if (i < count) m1 = _mm512_max_pd(_mm512_mask_loadu_pd(none, first_lanes(count - i), v + i), m1);
  return _mm512_reduce_max_pd(_mm512_max_pd(_mm512_max_pd(m0, m1), _mm512_max_pd(m2, m3)));
}

TARVIK_AVX512 std::size_t first_equal(const double *v, std::size_t count, double x) noexcept {
  const __m512d want = _mm512_set1_pd(x);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __mmask8 eq = _mm512_cmp_pd_mask(_mm512_loadu_pd(v + i), want, _CMP_EQ_OQ);
    if (eq != 0) return i + static_cast<std::size_t>(__builtin_ctz(eq));
  }
  while (v[i] != x) ++i;
  return i;
}

template <std::size_t B>
TARVIK_AVX512 double kth_of_blocks(const double *x, std::size_t m, std::size_t k, rank &place) noexcept;

// The k-th largest of the 32 maxima itself, by counting (no branch on the
// values: in the whole call, the halving's branches, close to random,
// cost more than the counts).
TARVIK_AVX512 double lane_floor(const double *v, std::size_t count, std::size_t k) noexcept {
  __m512d m0 = _mm512_loadu_pd(v), m1 = _mm512_loadu_pd(v + 8), m2 = _mm512_loadu_pd(v + 16),
          m3 = _mm512_loadu_pd(v + 24);
  std::size_t i = lanes;
  for (; i + lanes <= count; i += lanes) {
    m0 = _mm512_max_pd(_mm512_loadu_pd(v + i), m0);
    m1 = _mm512_max_pd(_mm512_loadu_pd(v + i + 8), m1);
    m2 = _mm512_max_pd(_mm512_loadu_pd(v + i + 16), m2);
    m3 = _mm512_max_pd(_mm512_loadu_pd(v + i + 24), m3);
  }
  // The rest, up to 31, in the first groups, without a branch on how many
  // (a lane left out loads as 0, below every candidate).
  const std::uint32_t rest = (1u << (count - i)) - 1u;
  m0 = _mm512_max_pd(_mm512_maskz_loadu_pd(static_cast<__mmask8>(rest), v + i), m0);
  m1 = _mm512_max_pd(_mm512_maskz_loadu_pd(static_cast<__mmask8>(rest >> 8), v + i + 8), m1);
  m2 = _mm512_max_pd(_mm512_maskz_loadu_pd(static_cast<__mmask8>(rest >> 16), v + i + 16), m2);
  m3 = _mm512_max_pd(_mm512_maskz_loadu_pd(static_cast<__mmask8>(rest >> 24), v + i + 24), m3);
  alignas(64) double maxima[lanes];
  _mm512_store_pd(maxima, m0);
  _mm512_store_pd(maxima + 8, m1);
  _mm512_store_pd(maxima + 16, m2);
  _mm512_store_pd(maxima + 24, m3);
  rank unused;
  return kth_of_blocks<4>(maxima, lanes, k, unused);
}

// Each value's count of larger values, 8 values a vector, all B vectors
// by one broadcast and B compares per value.
template <std::size_t B>
TARVIK_AVX512 double kth_of_blocks(const double *x, std::size_t m, std::size_t k, rank &place) noexcept {
  const __m512d none = _mm512_set1_pd(below_all);  // past m: more than m larger than these
  const __m512i one = _mm512_set1_epi64(1), limit = _mm512_set1_epi64(static_cast<long long>(k));
  __m512d mine[B];
  __m512i larger[B];
  for (std::size_t b = 0; b < B; ++b) {
    const std::size_t left = m > 8 * b ? m - 8 * b : 0;
    mine[b] = _mm512_mask_loadu_pd(none, first_lanes(left < 8 ? left : 8), x + 8 * b);
    larger[b] = _mm512_setzero_si512();
  }
  for (std::size_t i = 0; i < m; ++i) {
    const __m512d y = _mm512_set1_pd(x[i]);
    for (std::size_t b = 0; b < B; ++b) {
      larger[b] = _mm512_mask_add_epi64(larger[b], _mm512_cmp_pd_mask(y, mine[b], _CMP_GT_OQ), larger[b], one);
    }
  }
  __m512d t = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  for (std::size_t b = 0; b < B; ++b) t = _mm512_mask_min_pd(t, _mm512_cmplt_epi64_mask(larger[b], limit), mine[b], t);
  const double kth = _mm512_reduce_min_pd(t);
  const __m512d at = _mm512_set1_pd(kth);
  unsigned ahead = 0, equal = 0;
  for (std::size_t b = 0; b < B; ++b) {
    ahead += static_cast<unsigned>(__builtin_popcount(_mm512_cmp_pd_mask(mine[b], at, _CMP_GT_OQ)));
    equal += static_cast<unsigned>(__builtin_popcount(_mm512_cmp_pd_mask(mine[b], at, _CMP_EQ_OQ)));
  }
  place = {ahead, equal};
  return kth;
}

// The k-th largest of m <= 32 where m - k is small (as where the floor
// leaves few beyond the top k): the (m - k + 1)-th least, by taking out the
// least value left, all its copies at once, until that many are out.
TARVIK_AVX512 double kth_by_minima(const double *x, std::size_t m, std::size_t k, rank &place) noexcept {
  const __m512d none = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  __m512d b[4];
  __mmask8 in[4];
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t left = m > 8 * j ? m - 8 * j : 0;
    in[j] = first_lanes(left < 8 ? left : 8);
    b[j] = _mm512_mask_loadu_pd(none, in[j], x + 8 * j);
  }
  const std::size_t need = m - k + 1;
  std::size_t out = 0;
  for (;;) {
    const double least = _mm512_reduce_min_pd(
        _mm512_min_pd(_mm512_min_pd(_mm512_mask_mov_pd(none, in[0], b[0]), _mm512_mask_mov_pd(none, in[1], b[1])),
                      _mm512_min_pd(_mm512_mask_mov_pd(none, in[2], b[2]), _mm512_mask_mov_pd(none, in[3], b[3]))));
    const __m512d at = _mm512_set1_pd(least);
    std::size_t equal = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const __mmask8 eq = _mm512_mask_cmp_pd_mask(in[j], b[j], at, _CMP_EQ_OQ);
      equal += static_cast<std::size_t>(__builtin_popcount(eq));
      in[j] = static_cast<__mmask8>(in[j] & ~eq);
    }
    if (out + equal >= need) {
      place = {m - out - equal, equal};
      return least;
    }
    out += equal;
  }
}

TARVIK_AVX512 double kth_largest(const double *x, std::size_t m, std::size_t k, rank &place) noexcept {
  if (m <= 32 && m - k <= 8) return kth_by_minima(x, m, k, place);
  return m <= 32 ? kth_of_blocks<4>(x, m, k, place) : kth_of_blocks<8>(x, m, k, place);
}

// Each block's survivors stored as one vector at m <= the block's start,
// after the block is read; the last block's with a mask, so that nothing
// past count is written.
TARVIK_AVX512 std::size_t survivors(std::int32_t *cols, double *v, std::size_t count, double floor) noexcept {
  const __m512d f = _mm512_set1_pd(floor);
  std::size_t m = 0, i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512d x = _mm512_loadu_pd(v + i);
    const __mmask8 keep = _mm512_cmp_pd_mask(x, f, _CMP_GE_OQ);
    if (keep != 0) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cols + i));
      _mm512_storeu_pd(v + m, _mm512_maskz_compress_pd(keep, x));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(cols + m), _mm256_maskz_compress_epi32(keep, c));
      m += static_cast<std::size_t>(__builtin_popcount(keep));
    }
  }
  if (i < count) {
    const __mmask8 in = first_lanes(count - i);
    const __m512d x = _mm512_maskz_loadu_pd(in, v + i);
    const __mmask8 keep = _mm512_mask_cmp_pd_mask(in, x, f, _CMP_GE_OQ);
    const __m256i c = _mm256_maskz_loadu_epi32(in, cols + i);
    const auto kept = static_cast<std::size_t>(__builtin_popcount(keep));
    _mm512_mask_storeu_pd(v + m, first_lanes(kept), _mm512_maskz_compress_pd(keep, x));
    _mm256_mask_storeu_epi32(cols + m, first_lanes(kept), _mm256_maskz_compress_epi32(keep, c));
    m += kept;
  }
  return m;
}

#  undef TARVIK_AVX512

constexpr row_loops loops{"avx512", 64, SIZE_MAX, row_max, first_equal, lane_floor, kth_largest, survivors};

}  // namespace avx512
#  pragma GCC diagnostic pop
#endif

// The element of v[0 .. m) that would be at place nth (0-based) were v
// ordered by `before`, and its rank among them: a quickselect. Each
// partition moves the elements from one buffer into the other (v and w,
// both of m, both overwritten), those before the pivot from the front and
// the others from the back, with no branch on a comparison's outcome (the
// outcomes are close to random) and no load of a place just stored (as a
// partition in place has, a stall on each element). The others are then
// split the same way into the equal and those after, so that many equal
// elements end it at once.
template <class T, class Before>
T select_nth(T *v, T *w, std::size_t m, std::size_t nth, Before before, rank &r) noexcept {
  std::size_t lo = 0, hi = m;
  while (hi - lo > 8) {
    // The median of three as the pivot.
    const T a = v[lo], b = v[lo + (hi - lo) / 2], c = v[hi - 1];
    const T first = before(b, a) ? b : a, last = before(b, a) ? a : b;
    const T pivot = before(c, first) ? first : (before(last, c) ? last : c);
    // w[lo, ahead) before the pivot; the rest at w[ahead, hi).
    std::size_t front = lo, back = hi;
    for (std::size_t j = lo; j < hi; ++j) {
      const T x = v[j];
      const bool in = before(x, pivot);
      w[front] = x;
      w[back - 1] = x;
      front += in;
      back -= !in;
    }
    const std::size_t ahead = front;
    if (nth < ahead) {
      hi = ahead;
      std::swap(v, w);
      continue;
    }
    // v[ahead, equal) the pivot's equals (at least the pivot), then those
    // after it.
    front = ahead;
    back = hi;
    for (std::size_t j = ahead; j < hi; ++j) {
      const T x = w[j];
      const bool in = !before(pivot, x);
      v[front] = x;
      v[back - 1] = x;
      front += in;
      back -= !in;
    }
    if (nth < front) {
      r = {ahead, front - ahead};
      return pivot;
    }
    lo = front;
  }
  for (std::size_t i = lo + 1; i < hi; ++i) {
    const T x = v[i];
    std::size_t j = i;
    for (; j > lo && before(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
  // What is outside [lo, hi) comes before or after all of it.
  std::size_t first = nth, last = nth + 1;
  while (first > lo && !before(v[first - 1], v[nth])) --first;
  while (last < hi && !before(v[nth], v[last])) ++last;
  r = {first, last - first};
  return v[nth];
}

}  // namespace

bool row_select::configure(std::int64_t top_k, const double *min_value, const std::int32_t *tie_key,
                           std::size_t n) noexcept {
  return configure(top_k, min_value, tie_key, n, graph_isa());
}

bool row_select::configure(std::int64_t top_k, const double *min_value, const std::int32_t *tie_key, std::size_t n,
                           const kernels::isa_descriptor &isa) noexcept {
  loops_ = &plain::loops;
#ifdef TARVIK_ROW_SELECT_AVX512
  if (std::strcmp(isa.name, "avx512") == 0) loops_ = &avx512::loops;
#else
  (void)isa;
#endif
  top_k_ = top_k;
  min_value_ = min_value;
  tie_key_ = tie_key;
  k_ = 0;
  // A row has at most n - 1 candidates, so a k of n - 1 or more keeps them
  // all, and a row is cut only when it has more than k.
  if (top_k <= 0 || static_cast<std::uint64_t>(top_k) >= n) return true;
  k_ = static_cast<std::size_t>(top_k);
  return maxima_.reset(k_) && order_.reset(n) && spare_.reset(n) &&
         (tie_key == nullptr || (keys_.reset(n) && spare_keys_.reset(n)));
}

const char *row_select::passes() const noexcept { return loops_ != nullptr ? loops_->name : plain::loops.name; }

std::size_t row_select::cut(std::int32_t *cols, double *values, std::size_t count) noexcept {
  if (top_k_ == 0) return 0;
  if (k_ == 0 || count <= k_) return min_value_ != nullptr ? threshold(cols, values, count, *min_value_) : count;
  if (k_ == 1) return best_one(cols, values, count);
  return best_k(cols, values, count);
}

std::size_t row_select::threshold(std::int32_t *cols, double *values, std::size_t count,
                                  double floor) const noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    cols[kept] = cols[i];
    values[kept] = values[i];
    kept += values[i] >= floor;
  }
  return kept;
}

// The best of the row: its largest value, then the first place that holds
// it (with keys, of those places the lowest key).
std::size_t row_select::best_one(std::int32_t *cols, double *values, std::size_t count) const noexcept {
  const double best = loops_->row_max(values, count);
  if (min_value_ != nullptr && !(best >= *min_value_)) return 0;
  std::size_t at = loops_->first_equal(values, count, best);
  if (tie_key_ != nullptr) {
    for (std::size_t j = at + 1; j < count; ++j) {
      if (values[j] == best && tie_key_[cols[j]] < tie_key_[cols[at]]) at = j;
    }
  }
  cols[0] = cols[at];
  values[0] = values[at];
  return 1;
}

std::size_t row_select::best_k(std::int32_t *cols, double *values, std::size_t count) noexcept {
  const std::size_t k = k_;
  // A floor that the k-th best reaches: for k <= lanes, from the maxima of
  // the lanes' groups (a row of no more is ranked whole), else the least
  // of the maxima of k groups (count > k, so none is empty).
  double floor;
  if (k <= lanes && count > lanes) {
    floor = loops_->floor(values, count, k);
  } else if (k <= lanes) {
    floor = below_all;
  } else {
    floor = group_floor(values, count, k, maxima_.data());
  }
  // Kept are the top k of those >= the threshold: when the k-th best is
  // below it, every one of them.
  if (min_value_ != nullptr && *min_value_ > floor) floor = *min_value_;
  // What reaches the floor, in order, moved to the front of the row.
  const std::size_t m = loops_->survivors(cols, values, count, floor);
  if (m <= k) return m;
  // The k-th value, t: kept are all above it and `ties` of those at it,
  // the first in the row's order: where few are left, by the passes'
  // kth_largest, else selected in a copy.
  rank place;
  double t;
  if (m <= loops_->small_count && m - k <= loops_->small_excess) {
    t = loops_->kth_largest(values, m, k, place);
  } else {
    double *order = order_.data();
    std::memcpy(order, values, m * sizeof(double));
    t = select_nth(order, spare_.data(), m, k - 1, larger, place);
  }
  const std::size_t ties = k - place.ahead;
  std::size_t out = 0;
  if (tie_key_ == nullptr) {
    if (ties == place.equal) {
      for (std::size_t j = 0; j < m; ++j) {
        const double x = values[j];
        cols[out] = cols[j];
        values[out] = x;
        out += x >= t;
      }
      return out;
    }
    std::size_t seen = 0;  // ties so far
    for (std::size_t j = 0; j < m; ++j) {
      const double x = values[j];
      const bool tie = x == t;
      const bool keep = (x > t) | (tie & (seen < ties));
      seen += tie;
      cols[out] = cols[j];
      values[out] = x;
      out += keep;
    }
    return out;
  }
  // The ties of the lowest keys: the `ties`-th lowest key of the ties, u;
  // kept are the ties with lower keys and, of those with key u, the first.
  std::int32_t *keys = keys_.data();
  std::size_t tied = 0;
  for (std::size_t j = 0; j < m; ++j) {
    if (values[j] == t) keys[tied++] = tie_key_[cols[j]];
  }
  rank key_place;
  const std::int32_t u = select_nth(keys, spare_keys_.data(), tied, ties - 1,
                                    [](std::int32_t a, std::int32_t b) noexcept { return a < b; }, key_place);
  std::size_t at_u = ties - key_place.ahead;
  for (std::size_t j = 0; j < m; ++j) {
    const double x = values[j];
    const std::int32_t col = cols[j];
    bool keep = x > t;
    if (x == t) {
      const std::int32_t key = tie_key_[col];
      keep = key < u || (key == u && at_u != 0);
      at_u -= key == u && keep;
    }
    cols[out] = col;
    values[out] = x;
    out += keep;
  }
  return out;
}

}  // namespace tarvik::graph
