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

// The place of an element among others ordered by `before`: how many come
// before it, and how many are equal to it (neither before nor after).
struct rank {
  std::size_t ahead = 0, equal = 0;
};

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
  top_k_ = top_k;
  min_value_ = min_value;
  tie_key_ = tie_key;
  k_ = 0;
  // A row has at most n - 1 candidates, so a k of n - 1 or more keeps them
  // all, and a row is cut only when it has more than k.
  if (top_k <= 0 || static_cast<std::uint64_t>(top_k) >= n) return true;
  k_ = static_cast<std::size_t>(top_k);
  return maxima_.reset(k_) && values_.reset(n) && order_.reset(n) && spare_.reset(n) && at_.reset(n) &&
         (tie_key == nullptr || (keys_.reset(n) && spare_keys_.reset(n)));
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
  // What reaches the floor, in order: its values and places, and a copy of
  // the values to select from.
  double *kept = values_.data(), *order = order_.data();
  std::uint32_t *at = at_.data();
  std::size_t m = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = values[i];
    kept[m] = x;
    order[m] = x;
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
  // `ties` of those at it, the first in the row's order.
  rank place;
  const double t = select_nth(order, spare_.data(), m, k - 1, larger, place);
  const std::size_t ties = k - place.ahead;
  std::size_t out = 0;
  if (tie_key_ == nullptr) {
    if (ties == place.equal) {
      for (std::size_t j = 0; j < m; ++j) {
        const double x = kept[j];
        cols[out] = cols[at[j]];
        values[out] = x;
        out += x >= t;
      }
      return out;
    }
    std::size_t seen = 0;  // ties so far
    for (std::size_t j = 0; j < m; ++j) {
      const double x = kept[j];
      const bool tie = x == t;
      const bool keep = (x > t) | (tie & (seen < ties));
      seen += tie;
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
  rank key_place;
  const std::int32_t u = select_nth(keys, spare_keys_.data(), tied, ties - 1,
                                    [](std::int32_t a, std::int32_t b) noexcept { return a < b; }, key_place);
  std::size_t at_u = ties - key_place.ahead;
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
