// Seeded random matrices and the helpers the kernel tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/same_bits.h"

namespace tarvik::testing {

struct matrix_kind {
  const char *name;
  double density;  // share of off-diagonal entries that are neighbours
  bool symmetric;
  bool special_values;  // NaN, infinities, signed zeros, subnormals, negatives
};

// The kinds every differential test runs through.
const std::vector<matrix_kind> &matrix_kinds();

std::vector<double> random_matrix(std::size_t n, const matrix_kind &kind, std::uint64_t seed);

// n factors, with zeros, infinities, NaN and subnormals when asked.
std::vector<double> random_factors(std::size_t n, bool special_values, std::uint64_t seed);

// The NaN that the hardware makes of infinity times zero (its sign is the
// platform's), made at run time.
double made_nan() noexcept;

// Where two NaNs meet in one product, IEEE 754 lets either come out, and
// which one does depends on operand order in the machine code. Scaling
// inputs therefore carry a single NaN encoding: the one the hardware makes.
std::vector<double> one_nan(std::vector<double> values);

// The first offset where two buffers differ, as text, for failure messages.
std::string first_difference(const std::vector<double> &got, const std::vector<double> &want);

}  // namespace tarvik::testing
