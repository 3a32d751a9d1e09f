// Equality to the last bit, NaN payloads and signed zeros included: the one
// comparison of results the tests make. Header only, so that tests which
// link only the shipped library can use it too.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace tarvik::testing {

// n may be 0, and the pointers then null.
inline bool same_bits(const double *a, const double *b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}

}  // namespace tarvik::testing
