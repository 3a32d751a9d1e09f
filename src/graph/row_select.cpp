#include "row_select.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace tarvik::graph {
namespace {

constexpr double below_all = -std::numeric_limits<double>::infinity();

constexpr auto larger = [](double a, double b) noexcept { return a > b; };

// The least of the maxima of the K groups of values[0 .. count), count > K,
// candidate i in group i mod K.
template <std::size_t K>
double lane_floor(const double *values, std::size_t count) noexcept {
  double m[K];
  for (std::size_t j = 0; j < K; ++j) m[j] = values[j];
  std::size_t i = K;
  for (; i + K <= count; i += K) {
    for (std::size_t j = 0; j < K; ++j) m[j] = values[i + j] > m[j] ? values[i + j] : m[j];
  }
  for (std::size_t j = 0; i < count; ++i, ++j) m[j] = values[i] > m[j] ? values[i] : m[j];
  double least = m[0];
  for (std::size_t j = 1; j < K; ++j) least = m[j] < least ? m[j] : least;
  return least;
}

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

constexpr std::size_t max_lanes = 16;
template <std::size_t... K>
constexpr auto make_lane_floors(std::index_sequence<K...>) noexcept {
  return std::array<double (*)(const double *, std::size_t) noexcept, sizeof...(K)>{lane_floor<K + 1>...};
}
// The floors of k = 1 .. max_lanes, at k - 1.
constexpr auto lane_floors_from_one = make_lane_floors(std::make_index_sequence<max_lanes>{});

// The element of v[0 .. m) that would be at place nth (0-based) were v
// ordered by `before` (v is reordered): a quickselect whose partitions move
// every element without a branch on its outcome (the outcomes of these
// comparisons are close to random), in three ways, so that many equal
// elements end it at once.
template <class T, class Before>
T select_nth(T *v, std::size_t m, std::size_t nth, Before before) noexcept {
  std::size_t lo = 0, hi = m;
  while (hi - lo > 6) {
    // The median of three as the pivot, placed last.
    const std::size_t mid = lo + (hi - lo) / 2;
    if (before(v[mid], v[lo])) std::swap(v[lo], v[mid]);
    if (before(v[hi - 1], v[mid])) std::swap(v[mid], v[hi - 1]);
    if (before(v[mid], v[lo])) std::swap(v[lo], v[mid]);
    std::swap(v[mid], v[hi - 1]);
    const T pivot = v[hi - 1];
    // [lo, ahead) before the pivot, then the pivot and its equals up to
    // `equal`, then the rest.
    std::size_t ahead = lo;
    for (std::size_t j = lo; j + 1 < hi; ++j) {
      const T x = v[j];
      const bool in = before(x, pivot);
      v[j] = v[ahead];
      v[ahead] = x;
      ahead += in;
    }
    std::swap(v[ahead], v[hi - 1]);
    std::size_t equal = ahead + 1;
    for (std::size_t j = equal; j < hi; ++j) {
      const T x = v[j];
      const bool in = !before(pivot, x);
      v[j] = v[equal];
      v[equal] = x;
      equal += in;
    }
    if (nth < ahead) {
      hi = ahead;
    } else if (nth < equal) {
      return pivot;
    } else {
      lo = equal;
    }
  }
  for (std::size_t i = lo + 1; i < hi; ++i) {
    const T x = v[i];
    std::size_t j = i;
    for (; j > lo && before(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
  return v[nth];
}

}  // namespace

bool row_select::configure(std::int64_t top_k, const double *min_value, const std::int32_t *tie_key,
                           std::size_t n) noexcept {
  top_k_ = top_k;
  min_value_ = min_value;
  tie_key_ = tie_key;
  k_ = 0;
  // A row has at most n - 1 candidates, so a k of n - 1 or more keeps them
  // all, and a row is cut only when it has more than k.
  if (top_k <= 0 || static_cast<std::uint64_t>(top_k) >= n) return true;
  k_ = static_cast<std::size_t>(top_k);
  return maxima_.reset(k_) && values_.reset(n) && order_.reset(n) && at_.reset(n) &&
         (tie_key == nullptr || keys_.reset(n));
}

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

// The best of the row: its largest value, by four running maxima, then the
// first place that holds it (with keys, of those places the lowest key).
std::size_t row_select::best_one(std::int32_t *cols, double *values, std::size_t count) const noexcept {
  double m[4] = {below_all, below_all, below_all, below_all};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) m[j] = values[i + j] > m[j] ? values[i + j] : m[j];
  }
  for (; i < count; ++i) m[0] = values[i] > m[0] ? values[i] : m[0];
  const double a = m[0] > m[1] ? m[0] : m[1], b = m[2] > m[3] ? m[2] : m[3];
  const double best = a > b ? a : b;
  if (min_value_ != nullptr && !(best >= *min_value_)) return 0;
  std::size_t at = 0;
  while (values[at] != best) ++at;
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
  // A floor that the k-th best reaches: the least of the maxima of k
  // disjoint groups, which are k candidates. Group j holds the candidates
  // i with i mod k = j (count > k, so none is empty); for k <= 16 the
  // maxima stay in registers.
  double floor = k <= max_lanes ? lane_floors_from_one[k - 1](values, count)
                                : group_floor(values, count, k, maxima_.data());
  // Kept are the top k of those >= the threshold: when the k-th best is
  // below it, every one of them.
  if (min_value_ != nullptr && *min_value_ > floor) floor = *min_value_;
  // What reaches the floor, in order: its values and places.
  double *kept = values_.data();
  std::uint32_t *at = at_.data();
  std::size_t m = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = values[i];
    kept[m] = x;
    at[m] = static_cast<std::uint32_t>(i);
    m += x >= floor;
  }
  if (m <= k) {
    for (std::size_t j = 0; j < m; ++j) {
      cols[j] = cols[at[j]];
      values[j] = kept[j];
    }
    return m;
  }
  // The k-th value, t, selected in a copy: kept are all above it and
  // `ties` of those at it.
  double *v = order_.data();
  std::memcpy(v, kept, m * sizeof(double));
  const double t = select_nth(v, m, k - 1, larger);
  std::size_t ties = k;
  for (std::size_t j = 0; j < m; ++j) ties -= kept[j] > t;
  std::size_t out = 0;
  if (tie_key_ == nullptr) {
    // The ties that come first, in the lowest columns.
    for (std::size_t j = 0; j < m; ++j) {
      const double x = kept[j];
      const bool tie = x == t;
      const bool keep = (x > t) | (tie & (ties != 0));
      ties -= tie & keep;
      cols[out] = cols[at[j]];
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
    if (kept[j] == t) keys[tied++] = tie_key_[cols[at[j]]];
  }
  const std::int32_t u = select_nth(keys, tied, ties - 1, [](std::int32_t a, std::int32_t b) noexcept { return a < b; });
  std::size_t at_u = ties;
  for (std::size_t j = 0; j < tied; ++j) at_u -= keys[j] < u;
  for (std::size_t j = 0; j < m; ++j) {
    const double x = kept[j];
    const std::int32_t col = cols[at[j]];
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
