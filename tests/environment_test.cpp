// Every kernel on every instruction set under each floating-point
// environment a caller can set: four rounding modes, with and without
// flush-to-zero and denormals-are-zero. Each result is compared bit for bit
// with the reference run in the same environment, and after each call the
// environment must be exactly what the caller set, with the exception flags
// the caller had raised still raised.
#include <gtest/gtest.h>

#include <cfenv>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/scaling.h"
#include "kernels/similarity.h"
#include "support/fp_environment.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "support/reference.h"
#include "support/scaling_kernels.h"
#include "tarvik.h"

namespace {

using namespace tarvik::kernels;
using namespace tarvik::testing;

class Environment : public ::testing::TestWithParam<const isa_descriptor *> {
 protected:
  void SetUp() override { init_list(); }

  // Runs one call in the current environment and checks that it leaves the
  // controls as they were and clears none of the raised flags.
  template <typename Call>
  void call_and_check(Call call) {
    std::feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
    const auto controls = read_controls();
    const int flags = raised_flags();
    call();
    EXPECT_EQ(read_controls(), controls);
    EXPECT_EQ(raised_flags() & flags, flags);
  }

  const isa_descriptor &isa() const { return *GetParam(); }
};

TEST_P(Environment, SimilarityMatchesTheReferenceAndKeepsTheEnvironment) {
  const matrix_kind kinds[] = {{"subnormals and specials", 0.3, false, true},
                               {"symmetric specials", 0.6, true, true},
                               {"sparse", 0.04, true, false}};
  for (const auto &env : all_environments()) {
    std::uint64_t seed = 40;
    for (std::size_t n : {3, 70, 130}) {
      for (const auto &kind : kinds) {
        const auto input = random_matrix(n, kind, seed++);
        scoped_environment in(env);
        auto want = input;
        reference_similarity(want.data(), static_cast<std::int32_t>(n));
        for (strategy how : all_strategies) {
          SCOPED_TRACE(describe(env) + ", n=" + std::to_string(n) + " " + kind.name);
          auto got = input;
          call_and_check([&] {
            shared_neighbour_similarity(got.data(), static_cast<std::int32_t>(n), isa(), how);
          });
          ASSERT_TRUE(same_bits(got, want)) << first_difference(got, want);
        }
      }
    }
  }
}

// Pairs joined only by the smallest subnormal: neighbours unless the caller
// has denormals-are-zero set, in which case the entry compares as zero. The
// order puts two of them inside whole 64-entry words of their rows and one
// in a row's tail, so that every part of each reading pass sees one; a
// negative subnormal is a neighbour in neither mode.
TEST_P(Environment, SubnormalEntriesAreNeighboursUnlessDenormalsAreZero) {
  if (!honours_denormals_are_zero()) {
    ASSERT_FALSE(denormals_are_zero_expected())
        << "denormals-are-zero was set but a comparison did not honour it";
    GTEST_SKIP() << (under_valgrind() ? "valgrind's emulated processor ignores denormals-are-zero"
                                      : "the tests set denormals-are-zero on x86 and aarch64 only");
  }
  constexpr std::size_t n = 130;
  struct pair {
    std::size_t p, q;
  };
  const pair joined[] = {{0, 1}, {5, 100}, {7, 129}};
  std::vector<double> input(n * n, 0.0);
  for (const pair &j : joined) input[j.p * n + j.q] = 5e-324;
  input[20 * n + 30] = -5e-324;
  for (const auto &env : all_environments()) {
    scoped_environment in(env);
    auto want = input;
    reference_similarity(want.data(), static_cast<std::int32_t>(n));
    for (strategy how : {strategy::dense, strategy::sparse}) {
      SCOPED_TRACE(describe(env) + ", " + strategy_label(how));
      auto got = input;
      call_and_check([&] { shared_neighbour_similarity(got.data(), static_cast<std::int32_t>(n), isa(), how); });
      EXPECT_TRUE(same_bits(got, want)) << first_difference(got, want);
      for (const pair &j : joined) {
        EXPECT_EQ(got[j.p * n + j.q] == 0.0, env.denormals_are_zero) << j.p << ", " << j.q;
        EXPECT_EQ(got[j.q * n + j.p] == 0.0, env.denormals_are_zero) << j.q << ", " << j.p;
      }
      EXPECT_EQ(got[20 * n + 30], 0.0);
    }
  }
}

// NaN is not above zero, and asking must not say so loudly: every reading
// pass compares quietly, so quiet NaN entries (in whole 64-entry words and
// in the tail) raise no invalid-operation flag, which a caller who unmasked
// it would take as a trap.
TEST_P(Environment, QuietNaNEntriesRaiseNoInvalidFlag) {
  std::uint64_t seed = 900;
  for (const auto &env : all_environments()) {
    for (std::size_t n : {3, 130}) {
      const auto input = random_matrix(n, {"specials", 0.3, false, true}, seed++);
      scoped_environment in(env);
      for (strategy how : all_strategies) {
        SCOPED_TRACE(describe(env) + ", n=" + std::to_string(n) + " " + strategy_label(how));
        auto got = input;
        std::feclearexcept(FE_ALL_EXCEPT);
        shared_neighbour_similarity(got.data(), static_cast<std::int32_t>(n), isa(), how);
        EXPECT_EQ(std::fetestexcept(FE_INVALID), 0);
      }
    }
  }
}

TEST_P(Environment, ScalingsMatchTheLiteralPassesAndKeepTheEnvironment) {
  const matrix_kind kind{"values", 0.5, false, true};
  for (const auto &env : all_environments()) {
    std::uint64_t seed = 7;
    for (std::size_t n : {1, 9, 65, 130}) {
      const auto input = one_nan(random_matrix(n, kind, seed));
      const auto v = one_nan(random_factors(n, true, seed + 500));
      ++seed;
      scoped_environment in(env);
      for (const auto &k : scaling_kernels) {
        SCOPED_TRACE(describe(env) + ", " + k.name + " n=" + std::to_string(n));
        auto want = input;
        k.literal(want.data(), v.data(), static_cast<std::int32_t>(n));
        auto got = input;
        call_and_check([&] { k.library(got.data(), v.data(), static_cast<std::int32_t>(n), isa()); });
        ASSERT_TRUE(same_bits(got, want)) << first_difference(got, want);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, Environment, ::testing::ValuesIn(supported_isas()),
                         [](const auto &info) { return isa_label(info.param); });

}  // namespace
