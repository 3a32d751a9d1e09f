// The shared-neighbour similarity, compared bit for bit with the literal
// reference on every instruction set this machine has and both strategies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "support/reference.h"
#include "tarvik.h"

namespace {

using tarvik::kernels::isa_descriptor;
using tarvik::kernels::strategy;
using namespace tarvik::testing;

std::vector<double> run(std::vector<double> m, const isa_descriptor *which, strategy how,
                        tarvik::kernels::similarity_path *path = nullptr) {
  const auto n = static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(m.size()))));
  tarvik::kernels::shared_neighbour_similarity(m.data(), n, *which, how, path);
  return m;
}

std::vector<double> reference(std::vector<double> m) {
  const auto n = static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(m.size()))));
  reference_similarity(m.data(), n);
  return m;
}

// Every built instruction set, skipped by name where this CPU cannot run it.
class Similarity : public ::testing::TestWithParam<const isa_descriptor *> {
 protected:
  void SetUp() override {
    if (!tarvik::kernels::supported(*GetParam())) {
      GTEST_SKIP() << GetParam()->name << " is built, but this CPU cannot run it";
    }
  }
};

TEST_P(Similarity, WorkedExamplesGiveTheirExactDoubles) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct example {
    const char *what;
    std::vector<double> input, expected;
  };
  const example table[] = {
      {"one vertex", {-3.5}, {0.0}},
      {"one vertex, NaN diagonal", {nan}, {0.0}},
      {"an edge both ways", {7, 1, 1, -2}, {0, 0.6400000000000001, 0.6400000000000001, 0}},
      {"an edge one way", {0, 1, 0, 0}, {0, 0.3333333333333333, 0.3333333333333333, 0}},
      {"a path of three",
       {0, 1, 0, 1, 0, 1, 0, 1, 0},
       {0, 0.5333333333333333, 0.25, 0.5333333333333333, 0, 0.5333333333333333, 0.25,
        0.5333333333333333, 0}},
      {"nothing positive", {1, -0.0, nan, 0.0, 5, -1, -INFINITY, -5e-324, 2}, std::vector<double>(9)},
      {"a subnormal makes a neighbour, -0.0 does not",
       {0, 5e-324, -0.0, 0},
       {0, 0.3333333333333333, 0.3333333333333333, 0}},
  };
  for (const auto &e : table) {
    for (strategy how : all_strategies) {
      SCOPED_TRACE(std::string(e.what) + ", " + strategy_label(how));
      const auto got = run(e.input, GetParam(), how);
      EXPECT_TRUE(same_bits(got, e.expected)) << first_difference(got, e.expected);
      EXPECT_TRUE(same_bits(got, reference(e.input)));
    }
  }
}

// Every order, kind and strategy given, each matrix from the next seed,
// against the reference; stops at the first difference.
// On every table this CPU runs, each input's reference computed once (it
// takes far longer than the kernels, the more so under valgrind and qemu);
// the tables built here but not runnable are named in the test's
// properties.
void expect_reference_bits(std::span<const std::size_t> orders, std::span<const matrix_kind> kinds,
                           std::span<const strategy> strategies, std::uint64_t seed) {
  std::string skipped;
  for (const isa_descriptor *table : built_isas()) {
    if (!tarvik::kernels::supported(*table)) skipped += std::string(skipped.empty() ? "" : " ") + table->name;
  }
  ::testing::Test::RecordProperty("tables_this_cpu_cannot_run", skipped);
  for (std::size_t n : orders) {
    for (const auto &kind : kinds) {
      const auto input = random_matrix(n, kind, seed++);
      const auto want = reference(input);
      for (const isa_descriptor *table : supported_isas()) {
        for (strategy how : strategies) {
          SCOPED_TRACE("n=" + std::to_string(n) + " " + kind.name + " " + table->name + " " + strategy_label(how));
          const auto got = run(input, table, how);
          ASSERT_TRUE(same_bits(got, want)) << first_difference(got, want);
        }
      }
    }
  }
}

// Orders around the bit-word (64), vector (512 bits) and tile (64 rows)
// widths, and a few hundred, through every kind of matrix.
TEST(SimilarityOnEveryTable, MatchesTheReferenceBitForBit) {
  const std::size_t orders[] = {1, 2, 3, 5, 8, 31, 63, 64, 65, 127, 128, 129, 200, 300};
  expect_reference_bits(orders, matrix_kinds(), all_strategies, 1);
}

TEST(SimilarityOnEveryTable, MatchesTheReferenceAcrossWholeVectorsOfWords) {
  const std::size_t orders[] = {511, 512, 513};
  const matrix_kind kinds[] = {{"sparse", 0.01, false, true}, {"dense", 0.7, true, false}};
  const strategy strategies[] = {strategy::dense, strategy::sparse};
  expect_reference_bits(orders, kinds, strategies, 100);
}

TEST_P(Similarity, RepeatsItselfAndLeavesOnlyTheSentinelBehind) {
  init_list();
  const auto input = random_matrix(100, {"half", 0.4, false, true}, 5);
  const auto live = live_blocks();
  for (strategy how : all_strategies) {
    EXPECT_TRUE(same_bits(run(input, GetParam(), how), run(input, GetParam(), how)));
  }
  EXPECT_EQ(live_blocks(), live);
}

// Each allocation of a call refused in turn: the matrix is either exactly as
// it was (scratch missing) or exactly the result (the sparse strategy's
// extra scratch missing, so the dense one ran), and nothing leaks.
TEST_P(Similarity, RefusedScratchLeavesTheMatrixOrGivesTheResult) {
  init_list();
  for (const auto &kind : {matrix_kind{"sparse", 0.02, true, false}, matrix_kind{"dense", 0.6, false, false}}) {
    const auto input = random_matrix(90, kind, 9);
    const auto want = reference(input);
    for (strategy how : all_strategies) {
      const auto before = allocations();
      run(input, GetParam(), how);
      const auto made = allocations() - before;
      int untouched = 0;
      for (std::int64_t refused = 0; refused < made; ++refused) {
        SCOPED_TRACE(std::string(kind.name) + " " + strategy_label(how) + ", refusing allocation " +
                     std::to_string(refused));
        const auto live = live_blocks();
        std::vector<double> got;
        {
          refuse_next_allocation refuse(refused);
          got = run(input, GetParam(), how);
        }
        EXPECT_EQ(live_blocks(), live);
        untouched += same_bits(got, input);
        EXPECT_TRUE(same_bits(got, input) || same_bits(got, want));
      }
      EXPECT_GE(untouched, 1);
    }
  }
}

// The cost constants choose only how a run is finished, never what is
// written: with any of them, however absurd, the sparse strategy stays
// within its scratch and gives the reference. Complete graphs touch every
// entry of every run, the most a run can have.
TEST_P(Similarity, SparseStrategyGivesTheReferenceWhateverTheCosts) {
  const double costs[] = {-1e9, std::numeric_limits<double>::quiet_NaN(), 0.0, 1e9};
  for (std::size_t n : {8, 70}) {
    const std::vector<double> input(n * n, 1.0);
    const auto want = reference(input);
    for (double value_ns : costs) {
      for (double bit_chunk_ns : costs) {
        SCOPED_TRACE("n=" + std::to_string(n) + " value_ns=" + std::to_string(value_ns) +
                     " bit_chunk_ns=" + std::to_string(bit_chunk_ns));
        isa_descriptor priced = *GetParam();
        priced.costs.value_ns = value_ns;
        priced.costs.bit_chunk_ns = bit_chunk_ns;
        const auto got = run(input, &priced, strategy::sparse);
        ASSERT_TRUE(same_bits(got, want)) << first_difference(got, want);
      }
    }
  }
}

// The dense strategy counts by row pairs or, where the instruction set has
// them and they are cheaper, by column sums. Priced so that the sums are
// always taken, every table that has them gives the reference too: across
// the 256-column groups of the sums and with both kinds of list (neighbours,
// and non-neighbours for rows more than half full). One test for all the
// tables, so that each reference is computed once.
TEST(DenseColumnSums, GiveTheReferenceOnEveryTable) {
  const auto priced = priced_for_column_sums();
  if (priced.empty()) GTEST_SKIP() << "no table here has column sums";
  std::uint64_t seed = 200;
  // One group of columns and part of one; two; four, the last part empty.
  for (std::size_t n : {1, 2, 65, 129, 256, 257, 513}) {
    for (const auto &kind : matrix_kinds()) {
      const auto input = random_matrix(n, kind, seed++);
      const auto want = reference(input);
      for (const auto &isa : priced) {
        SCOPED_TRACE("n=" + std::to_string(n) + " " + kind.name + " " + isa.name);
        const auto got = run(input, &isa, strategy::dense);
        ASSERT_TRUE(same_bits(got, want)) << first_difference(got, want);
      }
    }
  }
}

// The fuzzer's oracle, which counts without lists, against the literal one.
TEST(PlainOracle, AgreesWithTheLiteralReference) {
  std::uint64_t seed = 500;
  for (std::size_t n : {1, 2, 7, 64, 65, 150}) {
    for (const auto &kind : matrix_kinds()) {
      const auto input = random_matrix(n, kind, seed++);
      auto plain = input;
      plain_similarity(plain.data(), static_cast<std::int32_t>(n));
      const auto want = reference(input);
      ASSERT_TRUE(same_bits(plain, want)) << "n=" << n << " " << kind.name << ": "
                                          << first_difference(plain, want);
    }
  }
}

// The path a call took, as it reports it: on the extremes any sane pricing
// agrees on (a very sparse graph runs sparse, a half-dense one dense), and
// everywhere the path is the cheapest by the model's own prices, so that
// recalibrated constants leave these assertions standing.
TEST_P(Similarity, TakesTheCheapestPathByItsOwnPrices) {
  using tarvik::kernels::similarity_path;
  const isa_descriptor *which = GetParam();
  {
    SCOPED_TRACE("very sparse");
    similarity_path path;
    auto m = random_matrix(1500, {"very sparse", 0.002, true, false}, 3);
    EXPECT_EQ(tarvik::kernels::shared_neighbour_similarity(m.data(), 1500, *which, strategy::automatic, &path),
              strategy::sparse);
    EXPECT_EQ(path.ran, strategy::sparse);
    EXPECT_GT(path.touched_runs, 0u);
    EXPECT_EQ(path.whole_runs + path.touched_runs, 1500u);
  }
  {
    SCOPED_TRACE("half dense");
    similarity_path path;
    auto m = random_matrix(600, {"half dense", 0.5, true, false}, 4);
    EXPECT_EQ(tarvik::kernels::shared_neighbour_similarity(m.data(), 600, *which, strategy::automatic, &path),
              strategy::dense);
    EXPECT_EQ(path.choice.way, tarvik::plan::counting::bit_rows);
    EXPECT_EQ(path.by_columns, path.choice.columns_cheaper);
  }
  std::uint64_t seed = 40;
  for (std::size_t n : {50u, 300u, 900u}) {
    for (const matrix_kind &kind : matrix_kinds()) {
      SCOPED_TRACE("n=" + std::to_string(n) + " " + kind.name);
      similarity_path path;
      auto m = random_matrix(n, kind, ++seed);
      tarvik::kernels::shared_neighbour_similarity(m.data(), static_cast<std::int32_t>(n), *which,
                                                   strategy::automatic, &path);
      // The planner's report: by the prices where it compared them, else
      // bit rows for the members alone.
      const tarvik::plan::choice &c = path.choice;
      if (c.why == tarvik::plan::reason::cost) {
        EXPECT_EQ(path.ran, c.dense_ns < c.sparse_ns ? strategy::dense : strategy::sparse)
            << "sparse " << c.sparse_ns << " ns, dense " << c.dense_ns << " ns";
      } else {
        EXPECT_EQ(c.why, tarvik::plan::reason::members);
        EXPECT_EQ(path.ran, strategy::dense);
      }
      EXPECT_EQ(path.ran == strategy::dense, c.way == tarvik::plan::counting::bit_rows);
      if (path.ran == strategy::dense) {
        EXPECT_EQ(path.by_columns, c.columns_cheaper);
      } else {
        EXPECT_EQ(path.whole_runs + path.touched_runs, n);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, Similarity, ::testing::ValuesIn(built_isas()),
                         [](const auto &info) { return isa_label(info.param); });

// The exported function is the dispatched kernel.
TEST(SimilarityExport, IsTheBestKernelWithAutomaticStrategy) {
  const auto input = random_matrix(130, {"half", 0.3, false, true}, 3);
  auto got = input;
  const int32_t n = 130;
  chua_like_norm(got.data(), &n);
  EXPECT_TRUE(same_bits(got, reference(input)));
}

TEST(SimilarityExport, ReadsTheOrderOnceEvenFromInsideTheMatrix) {
  // The order lives in the first entry's bytes; it is overwritten by the
  // result, so it must have been read before anything was written.
  std::vector<double> m(9, 0.0);
  const int32_t n = 3;
  std::memcpy(&m[0], &n, sizeof n);
  m[1] = m[3] = m[5] = m[7] = 1.0;
  auto want = m;
  reference_similarity(want.data(), 3);
  chua_like_norm(m.data(), reinterpret_cast<const int32_t *>(&m[0]));
  EXPECT_TRUE(same_bits(m, want));
}

}  // namespace
