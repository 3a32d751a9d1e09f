/*
 * Builds the inputs of the kernel tests and reports where results differ from them or from a
 * reference. The generators seed their own engine on each call, so no random state passes between
 * tests. Both can mix in special values from two shared tables, and one_nan then reduces the NaNs
 * among them to a single encoding.
 */
#include "matrices.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace tarvik::testing {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double subnormal = std::numeric_limits<double>::denorm_min();

// Values that make a neighbour, and values that do not.
constexpr double positives[] = {1.0, 0.5, 1e-300, subnormal, 2.5e-310, inf, 1e300, 7.0};
constexpr double others[] = {0.0, -0.0, -1.0, nan, -nan, -inf, -subnormal, -1e-300};

}  // namespace

const std::vector<matrix_kind> &matrix_kinds() {
  static const std::vector<matrix_kind> kinds = {
      {"empty", 0.0, true, false},          {"sparse_symmetric", 0.03, true, false},
      {"sparse_asymmetric", 0.05, false, true}, {"half_symmetric", 0.5, true, true},
      {"half_asymmetric", 0.5, false, false},  {"dense_asymmetric", 0.95, false, true},
  };
  return kinds;
}

std::vector<double> random_matrix(std::size_t n, const matrix_kind &kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 7);
  const auto entry = [&](bool neighbour) {
    if (kind.special_values) return neighbour ? positives[pick(rng)] : others[pick(rng)];
    // The draw lies in [0, 1), so subtracting it from 1 gives (0, 1]: a neighbour can never come
    // out as zero.
    return neighbour ? 1.0 - unit(rng) : 0.0;
  };
  std::vector<double> m(n * n);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) {
      // Row q is already filled when q < p, so the entry is mirrored without a new draw: for n =
      // 3, p = 2, q = 0, m[6] copies m[2].
      if (kind.symmetric && q < p) {
        m[p * n + q] = m[q * n + p];
      } else {
        m[p * n + q] = entry(unit(rng) < kind.density);
      }
    }
    // The diagonal is ignored: give it anything.
    m[p * n + p] = entry(unit(rng) < 0.5);
  }
  return m;
}

std::vector<double> random_factors(std::size_t n, bool special_values, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> spread(-4.0, 4.0);
  std::uniform_int_distribution<int> pick(0, 15);
  std::vector<double> v(n);
  for (auto &x : v) {
    x = std::ldexp(spread(rng), static_cast<int>(spread(rng) * 8));
    if (special_values) {
      const int which = pick(rng);
      // Half of the 16 draws keep the ordinary factor. Below 8, odd draws take a positive and even
      // ones a non-neighbour value: 5 gives infinity, 0 gives 0.0.
      if (which < 8) x = which % 2 ? positives[which] : others[which];
    }
  }
  return v;
}

double made_nan() noexcept {
  // Volatile keeps the compiler from folding the product into a NaN of its own choosing.
  volatile double zero = 0.0;
  return inf * zero;
}

std::vector<double> one_nan(std::vector<double> values) {
  const double nan_made = made_nan();
  for (auto &x : values) {
    if (std::isnan(x)) x = nan_made;
  }
  return values;
}

std::string first_difference(const std::vector<double> &got, const std::vector<double> &want) {
  if (got.size() != want.size()) return "sizes differ";
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Bytes are compared, not values, so 0.0 and -0.0 differ while identical NaNs match.
    if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) {
      char text[128];
      std::snprintf(text, sizeof text, "offset %zu: got %.17g, want %.17g", i, got[i], want[i]);
      return text;
    }
  }
  return "no difference";
}

}  // namespace tarvik::testing
