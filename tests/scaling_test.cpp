// The two diagonal scalings against their literal passes, overlapping
// buffers included.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "support/matrices.h"
#include "support/scaling_kernels.h"
#include "tarvik.h"

namespace {

using namespace tarvik::testing;

TEST(Scaling, WorkedExamplesGiveTheirExactDoubles) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The NaN that the hardware makes of infinity times zero; NaN operands
  // then pass through unchanged.
  const double nan = made_nan();
  struct example {
    std::vector<double> m, v, after_norm_2, after_lapl;
  };
  // With {1, 2, 3, 4} and {10, 100}, norm_2 multiplies by the factor of the position within a run:
  // 10, 200, 30, 400. norm_lapl_graph then also multiplies by the factor of the run: 100, 2000,
  // 3000, 40000. The 0.1 row pins the order of those products, since (0.1 * 0.3) * 0.2 and (0.1 *
  // 0.2) * 0.3 round to different doubles.
  const example table[] = {
      {{3}, {0.5}, {1.5}, {0.75}},
      {{1, 2, 3, 4}, {10, 100}, {10, 200, 30, 400}, {100, 2000, 3000, 40000}},
      {{-1, 2, -3, 4}, {0, -1}, {-0.0, -2, -0.0, -4}, {-0.0, -0.0, 0.0, 4}},
      {{0.1, 0.1, 0.1, 0.1}, {0.2, 0.3}, {0.1 * 0.2, 0.1 * 0.3, 0.1 * 0.2, 0.1 * 0.3},
       {(0.1 * 0.2) * 0.2, 0.006, 0.006000000000000001, (0.1 * 0.3) * 0.3}},
      {{inf, 1, 0, -inf}, {0, inf}, {nan, inf, 0.0, -inf}, {nan, nan, nan, -inf}},
      {{1.5, -2.25, 5e-324, 1e308}, {1, 1}, {1.5, -2.25, 5e-324, 1e308}, {1.5, -2.25, 5e-324, 1e308}},
  };
  for (const auto &e : table) {
    const auto n = static_cast<int32_t>(e.v.size());
    auto one = e.m;
    // Each function gets its own copy of m, because both scale in place.
    norm_2(one.data(), e.v.data(), &n);
    EXPECT_TRUE(same_bits(one, e.after_norm_2)) << first_difference(one, e.after_norm_2);
    auto two = e.m;
    norm_lapl_graph(two.data(), e.v.data(), &n);
    EXPECT_TRUE(same_bits(two, e.after_lapl)) << first_difference(two, e.after_lapl);
  }
}

TEST(Scaling, NoOrderTouchesNothing) {
  const std::vector<double> input = {1, 2, 3, 4};
  const std::vector<double> v = {5, 6};
  for (const auto &k : scaling_kernels) {
    // INT32_MIN is included because its negation does not fit in an int32_t, and squaring it
    // overflows one.
    for (int32_t n : {0, -2, INT32_MIN}) {
      auto m = input;
      k.exported(m.data(), v.data(), &n);
      EXPECT_TRUE(same_bits(m, input)) << k.name << " n=" << n;
    }
  }
}

TEST(Scaling, MatchesTheLiteralPassesBitForBit) {
  const matrix_kind kind{"values", 0.5, false, true};
  std::uint64_t seed = 1;
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (std::size_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 250}) {
      const auto input = one_nan(random_matrix(n, kind, seed));
      // The seed's parity flips the flag from one order to the next. As there are 13 orders, an
      // odd number, a given order also sees the other setting in the next rounding mode. The
      // offset of 1000 keeps the factor seeds apart from the 52 matrix seeds.
      const auto v = one_nan(random_factors(n, seed % 2 == 0, seed + 1000));
      ++seed;
      for (const auto &k : scaling_kernels) {
        SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n) + " mode " + std::to_string(mode));
        // The mode is set only after the inputs are made, so they are always generated under
        // round-to-nearest, and both versions then run under the same mode.
        ASSERT_EQ(std::fesetround(mode), 0);
        auto want = input;
        k.literal(want.data(), v.data(), static_cast<int32_t>(n));
        auto got = input;
        const auto order = static_cast<int32_t>(n);
        k.exported(got.data(), v.data(), &order);
        EXPECT_EQ(std::fegetround(), mode);
        // This must come before the ASSERT below, which returns on failure and would otherwise
        // leave the changed mode to later tests.
        std::fesetround(FE_TONEAREST);
        ASSERT_TRUE(same_bits(got, want)) << first_difference(got, want);
      }
    }
  }
}

// The factors taken from inside the matrix: at its start, across the end
// of one run into the next, in the last run, and overlapping its last entry.
TEST(Scaling, FactorsInsideTheMatrixFollowTheLiteralOrder) {
  const matrix_kind kind{"values", 1.0, false, false};
  for (std::size_t n : {2, 3, 5, 16, 33}) {
    const auto input = random_matrix(n, kind, n);
    // Since n is at least 2, the n factors starting at each of these offsets stay inside the n * n
    // entries. For n = 5 the offsets are 0, 2, 4, 20 and 12, and the one at 4 covers entries 4 to
    // 8.
    for (std::size_t offset : {std::size_t{0}, n / 2, n - 1, n * n - n, n * n / 2}) {
      for (const auto &k : scaling_kernels) {
        SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n) + " offset " +
                     std::to_string(offset));
        auto want = input;
        // The factors point into the buffer being scaled, so a write can change a factor that is
        // read later. Each version therefore takes them from its own copy, and a different order
        // of reads and writes can show in the result.
        k.literal(want.data(), want.data() + offset, static_cast<int32_t>(n));
        auto got = input;
        const auto order = static_cast<int32_t>(n);
        k.exported(got.data(), got.data() + offset, &order);
        EXPECT_TRUE(same_bits(got, want)) << first_difference(got, want);
      }
    }
  }
  // Factors that begin just before the matrix and run into it.
  const std::size_t n = 6;
  const auto input = random_matrix(n, kind, 1);
  for (const auto &k : scaling_kernels) {
    // Three leading entries of 0.5 precede the matrix. With n = 6 the factors are those three
    // followed by the first three matrix entries.
    std::vector<double> want(3 + n * n, 0.5);
    std::copy(input.begin(), input.end(), want.begin() + 3);
    auto got = want;
    k.literal(want.data() + 3, want.data(), static_cast<int32_t>(n));
    const auto order = static_cast<int32_t>(n);
    k.exported(got.data() + 3, got.data(), &order);
    // The whole buffer is compared, so a stray write into the three entries before the matrix
    // would show as well.
    EXPECT_TRUE(same_bits(got, want)) << k.name << ": " << first_difference(got, want);
  }
}

}  // namespace
