// Each instruction set's inner loops against their plain definitions, at
// every alignment and at lengths just below and above each vector and block
// width. Every built instruction set is instantiated; one that this CPU
// cannot run is skipped, by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "heap.h"
#include "kernels/dispatch.h"
#include "support/aligned_buffer.h"
#include "support/counting_heap.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "support/reference.h"

namespace {

using namespace tarvik::kernels;
using tarvik::testing::aligned_buffer;
using tarvik::testing::built_isas;
using tarvik::testing::isa_label;
using tarvik::testing::same_bits;
using tarvik::testing::score;

// Every loop in every table, whether or not this CPU runs it.
TEST(Tables, EveryTableHasEveryInnerLoop) {
  for (const isa_descriptor &isa : all_isas()) {
    SCOPED_TRACE(isa.name);
    const simd_ops &t = isa.kernels;
    EXPECT_NE(t.positive_bits, nullptr);
    EXPECT_NE(t.count_tile, nullptr);
    EXPECT_NE(t.column_sums, nullptr);
    EXPECT_NE(t.similarities, nullptr);
    EXPECT_NE(t.mirror_tile, nullptr);
    EXPECT_NE(t.store_run, nullptr);
    EXPECT_NE(t.finish_stores, nullptr);
    EXPECT_NE(t.finish_run, nullptr);
    EXPECT_NE(t.finish_touched, nullptr);
    EXPECT_NE(t.add_bits, nullptr);
    EXPECT_NE(t.scale_run, nullptr);
    EXPECT_NE(t.scale_run_both, nullptr);
  }
}

// The heap the tests' scratch comes from keeps the library heap's contract:
// a size too large to round up to 64 bytes is refused, not wrapped to a
// small block.
TEST(Tables, TestHeapRefusesSizesTooLargeToRound) {
  const auto before = tarvik::testing::allocations();
  for (const std::size_t bytes : {SIZE_MAX, SIZE_MAX - 62}) EXPECT_EQ(tarvik::heap::allocate_aligned(bytes), nullptr);
  EXPECT_EQ(tarvik::testing::allocations(), before);
}

class InnerLoops : public ::testing::TestWithParam<const isa_descriptor *> {
 protected:
  void SetUp() override {
    if (!supported(*GetParam())) GTEST_SKIP() << GetParam()->name << " is built, but this CPU cannot run it";
  }
  const simd_ops &ops() const { return GetParam()->kernels; }
  std::mt19937_64 rng{42};
};

// The plain definitions the loops are held to.
std::vector<std::uint64_t> plain_positive_bits(const double *run, std::size_t n, std::size_t words) {
  std::vector<std::uint64_t> bits(words, 0);
  for (std::size_t q = 0; q < n; ++q) bits[q / 64] |= std::uint64_t{run[q] > 0.0} << (q % 64);
  return bits;
}

// The OR of the bit patterns of the entries not above zero.
std::uint64_t plain_others(const double *run, std::size_t n) {
  std::uint64_t others = 0;
  for (std::size_t q = 0; q < n; ++q) others |= run[q] > 0.0 ? 0 : std::bit_cast<std::uint64_t>(run[q]);
  return others;
}

std::int32_t plain_shared(const std::uint64_t *x, const std::uint64_t *y, std::size_t words) {
  std::int32_t count = 0;
  for (std::size_t w = 0; w < words; ++w) count += std::popcount(x[w] & y[w]);
  return count;
}

std::vector<double> plain_similarities(const std::vector<std::int32_t> &k, std::int32_t deg_p,
                                       const std::vector<std::int32_t> &deg_q) {
  std::vector<double> out(k.size());
  for (std::size_t j = 0; j < k.size(); ++j) out[j] = score(k[j], deg_p, deg_q[j]);
  return out;
}

const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33,
                               63, 64, 65, 127, 128, 129, 200, 511, 512, 513};

TEST_P(InnerLoops, PositiveBits) {
  constexpr double specials[] = {1.0, 0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN(), 5e-324, -5e-324,
                                 std::numeric_limits<double>::infinity(), -1.0};
  std::uniform_int_distribution<int> pick(0, 8);
  std::vector<double> data(520 + 8);
  for (auto &x : data) x = specials[pick(rng)];
  for (std::size_t n : lengths) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::size_t words = (n + 63) / 64;
      std::vector<std::uint64_t> want = plain_positive_bits(data.data() + offset, n, words);
      want.push_back(0xdead);  // past the last word: untouched
      std::vector<std::uint64_t> got(words + 1, 0xdead);
      std::uint64_t others = 0xdead;
      const auto got_set = ops().positive_bits(data.data() + offset, n, got.data(), &others);
      EXPECT_EQ(got, want) << "n=" << n << " offset " << offset;
      EXPECT_EQ(others, plain_others(data.data() + offset, n)) << "n=" << n << " offset " << offset;
      // Asked for no note of the others, the same bits.
      std::vector<std::uint64_t> unnoted(words + 1, 0xdead);
      EXPECT_EQ(ops().positive_bits(data.data() + offset, n, unnoted.data(), nullptr), got_set);
      EXPECT_EQ(unnoted, want) << "n=" << n << " offset " << offset << ", no note";
      std::size_t want_set = 0;
      for (std::size_t w = 0; w < words; ++w) want_set += static_cast<std::size_t>(std::popcount(want[w]));
      EXPECT_EQ(got_set, want_set);
    }
  }
}

// Sparse runs: +0.0 everywhere but one entry, at every position, so that a
// pass which skips lines of zero bits sees each special value alone in its
// line. Checked against the comparison itself, not another table; the
// entries not above zero are that one alone, or none.
TEST_P(InnerLoops, PositiveBitsOfOneEntryAmongZeros) {
  constexpr double specials[] = {1.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 5e-324,
                                 -5e-324, std::numeric_limits<double>::infinity(), -1.0};
  constexpr std::size_t n = 130;
  for (double special : specials) {
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<double> run(n, 0.0);
      run[at] = special;
      const bool above = run[at] > 0.0;
      std::vector<std::uint64_t> want((n + 63) / 64, 0), got(want.size(), 0xdead);
      want[at / 64] = std::uint64_t{above} << (at % 64);
      std::uint64_t others = 0xdead;
      EXPECT_EQ(ops().positive_bits(run.data(), n, got.data(), &others), above ? 1u : 0u);
      EXPECT_EQ(got, want) << special << " at " << at;
      EXPECT_EQ(others, above ? 0 : std::bit_cast<std::uint64_t>(special)) << special << " at " << at;
    }
  }
}

TEST_P(InnerLoops, CountTile) {
  for (std::size_t words : {8, 16, 24}) {
    const std::size_t stride = words + 8;  // rows need not be packed
    // Bit rows start 64-byte aligned, as the library allocates them.
    aligned_buffer<std::uint64_t> a(tile_rows * stride), b(tile_rows * stride);
    // Densities from empty to full rows, so that counts reach their extremes.
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int density = static_cast<int>(i / stride % 4);
      a[i] = density == 3 ? ~0ull : rng() & (density == 0 ? 0 : rng());
      b[i] = density == 2 ? ~0ull : rng() | (density == 1 ? rng() : 0);
    }
    std::vector<std::int32_t> want(tile_rows * tile_rows), got(tile_rows * tile_rows);
    for (std::size_t i = 0; i < tile_rows; ++i) {
      for (std::size_t j = 0; j < tile_rows; ++j) {
        want[i * tile_rows + j] = plain_shared(a.data() + i * stride, b.data() + j * stride, words);
      }
    }
    ops().count_tile(a.data(), b.data(), words, stride, got.data());
    EXPECT_EQ(got, want) << "words " << words;
  }
}

// Rows longer than any pass of narrow counters (NEON's 16-bit lanes, for
// one), all bits set: every count is the full row, 64 bits a word.
TEST_P(InnerLoops, CountTileOfLongFullRows) {
  const std::size_t words = 8200;
  const aligned_buffer<std::uint64_t> rows(tile_rows * words, ~0ull);
  std::vector<std::int32_t> got(tile_rows * tile_rows);
  ops().count_tile(rows.data(), rows.data(), words, words, got.data());
  EXPECT_EQ(got, std::vector<std::int32_t>(tile_rows * tile_rows, static_cast<std::int32_t>(words * 64)));
}

// Sums over lists of slab rows, against plain bit counting: list lengths
// around each block of sixteen and each new plane of the bit-sliced sums,
// up to the longest list taken, plain and complemented rows, and fewer
// rows than a tile.
TEST_P(InnerLoops, ColumnSums) {
  const std::size_t slab_rows = 320;
  aligned_buffer<std::uint64_t> slab(slab_rows * group_words);
  std::uint64_t *at = slab.data();
  for (std::size_t r = 0; r < slab_rows; ++r) {
    for (std::size_t w = 0; w < group_words; ++w) {
      // Some rows full, some empty, the rest random.
      at[r * group_words + w] = r % 7 == 0 ? ~0ull : r % 11 == 0 ? 0 : rng();
    }
  }
  const std::size_t sizes_tried[] = {0,  1,  2,   15,  16,  17,  31,  32,  33,  63,   64,  255,
                                     256, 257, 300, 511, 512, 1000, 4095, 4096, max_column_list};
  const std::size_t stride = max_column_list + 1;
  std::vector<std::int32_t> lists(tile_rows * stride), sizes(tile_rows);
  std::vector<std::uint8_t> complement(tile_rows);
  std::vector<std::int32_t> degree(group_columns);
  for (auto &d : degree) d = static_cast<std::int32_t>(max_column_list + rng() % 100);
  for (std::size_t rows : {std::size_t{1}, std::size_t{37}, tile_rows}) {
    std::vector<std::int32_t> want(tile_rows * group_columns, -1), got(want);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t m = sizes_tried[(i + rows) % std::size(sizes_tried)];
      sizes[i] = static_cast<std::int32_t>(m);
      complement[i] = i % 3 == 1;
      // Ascending rows while they last, then rows again (repeats count too).
      for (std::size_t e = 0; e < m; ++e) {
        lists[i * stride + e] =
            static_cast<std::int32_t>((m <= slab_rows ? e : rng() % slab_rows) * group_words);
      }
      for (std::size_t j = 0; j < group_columns; ++j) {
        std::int32_t sum = 0;
        for (std::size_t e = 0; e < m; ++e) {
          const auto offset = static_cast<std::size_t>(lists[i * stride + e]);
          sum += static_cast<std::int32_t>(at[offset + j / 64] >> (j % 64) & 1);
        }
        want[i * group_columns + j] = complement[i] ? degree[j] - sum : sum;
      }
    }
    ops().column_sums(at, lists.data(), stride, sizes.data(), complement.data(), degree.data(), rows,
                      got.data());
    EXPECT_EQ(got, want) << "rows=" << rows;
  }
}

TEST_P(InnerLoops, MirrorTile) {
  aligned_buffer<double> tile(tile_rows * tile_rows), mirror(tile_rows * tile_rows, -1.0);
  double *s = tile.data();
  double *t = mirror.data();
  for (std::size_t e = 0; e < tile_rows * tile_rows; ++e) s[e] = static_cast<double>(e) + 0.5;
  ops().mirror_tile(s, t);
  for (std::size_t i = 0; i < tile_rows; ++i) {
    for (std::size_t j = 0; j < tile_rows; ++j) ASSERT_EQ(t[j * tile_rows + i], s[i * tile_rows + j]) << i << "," << j;
  }
}

TEST_P(InnerLoops, SimilaritiesAndWholeRuns) {
  std::uniform_int_distribution<std::int32_t> degree(1, 3000);
  // Small degrees of p too, at and around 16 and 32, where a run's first
  // quotients may come from a table.
  const std::int32_t row_degrees[] = {1, 2, 15, 16, 17, 31, 32, 33, 3000};
  std::size_t round = 0;
  for (std::size_t n : lengths) {
    const std::int32_t deg_p = row_degrees[round++ % std::size(row_degrees)];
    // Shared counts never exceed either degree.
    std::vector<std::int32_t> k(n), deg(n + 16);
    for (std::size_t i = 0; i < n; ++i) {
      deg[i] = degree(rng);
      const std::int32_t most = deg[i] < deg_p ? deg[i] : deg_p;
      k[i] = i % 3 == 0 ? (i % 2 ? most : 0) : std::uniform_int_distribution<std::int32_t>(0, most)(rng);
    }
    const std::vector<double> want = plain_similarities(k, deg_p, {deg.begin(), deg.begin() + static_cast<std::ptrdiff_t>(n)});
    std::vector<double> got(n);
    ops().similarities(k.data(), deg_p, deg.data(), n, got.data());
    ASSERT_TRUE(same_bits(got.data(), want.data(), n)) << "n=" << n;

    for (bool stream : {false, true}) {
      for (std::size_t offset = 0; offset < 8; ++offset) {
        std::vector<double> out(n + 16, -1.0);
        std::vector<std::int32_t> counts = k;
        ops().finish_run(counts.data(), deg.data(), deg_p, n, out.data() + offset, stream);
        ops().finish_stores();
        EXPECT_TRUE(same_bits(out.data() + offset, want.data(), n))
            << "n=" << n << " offset " << offset << " stream " << stream;
        EXPECT_EQ(counts, std::vector<std::int32_t>(n, 0));
        EXPECT_EQ(out[offset + n], -1.0) << "wrote past the run";
        if (offset > 0) {
          EXPECT_EQ(out[offset - 1], -1.0) << "wrote before the run";
        }
      }
    }
  }
}

TEST_P(InnerLoops, StoreRun) {
  std::vector<double> source(600);
  for (auto &x : source) x = std::uniform_real_distribution<double>(-1, 1)(rng);
  for (std::size_t n : lengths) {
    for (bool stream : {false, true}) {
      for (std::size_t offset = 0; offset < 8; ++offset) {
        std::vector<double> out(n + 16, 7.0);
        ops().store_run(out.data() + offset, source.data(), n, stream);
        ops().finish_stores();
        EXPECT_TRUE(same_bits(out.data() + offset, source.data(), n))
            << "n=" << n << " offset " << offset << " stream " << stream;
        EXPECT_EQ(out[offset + n], 7.0);
        if (offset > 0) {
          EXPECT_EQ(out[offset - 1], 7.0);
        }
      }
    }
  }
}

TEST_P(InnerLoops, AddBits) {
  std::size_t round = 0;
  for (std::size_t n : lengths) {
    // Every bit set, random bits, and single bits in turn.
    const std::size_t pattern = round++ % 3;
    std::vector<std::uint64_t> bits((n + 63) / 64 + 1, 0);
    for (std::size_t q = 0; q < n; ++q) {
      const bool set = pattern == 0 || (pattern == 1 ? rng() % 2 == 1 : rng() % 29 == 0);
      bits[q / 64] |= std::uint64_t{set} << (q % 64);
    }
    std::vector<std::int32_t> counts(n + 16), want(n + 16);
    for (std::size_t q = 0; q < n; ++q) want[q] = counts[q] = static_cast<std::int32_t>(rng() % 5);
    for (std::size_t q = 0; q < n; ++q) want[q] += static_cast<std::int32_t>(bits[q / 64] >> (q % 64) & 1);
    ops().add_bits(counts.data(), bits.data(), n);
    EXPECT_EQ(counts, want) << "n=" << n;
  }
}

TEST_P(InnerLoops, FinishTouched) {
  const std::int32_t row_degrees[] = {1, 2, 7, 16, 31, 32, 33, 3000};
  std::size_t round = 0;
  for (std::size_t n : lengths) {
    const std::int32_t deg_p = row_degrees[round++ % std::size(row_degrees)];
    // A shuffled subset of the positions (all of them every third time),
    // with counts from 0 to the smaller degree.
    std::vector<std::int32_t> touched;
    for (std::size_t q = 0; q < n; ++q) {
      if (round % 3 == 0 || rng() % 2 == 0) touched.push_back(static_cast<std::int32_t>(q));
    }
    std::shuffle(touched.begin(), touched.end(), rng);
    std::vector<std::int32_t> counts(n + 1, 9), deg(n + 1);
    for (std::size_t q = 0; q < n; ++q) deg[q] = std::uniform_int_distribution<std::int32_t>(1, 3000)(rng);
    std::vector<std::int32_t> k(touched.size()), deg_q(touched.size());
    for (std::size_t i = 0; i < touched.size(); ++i) {
      const auto q = static_cast<std::size_t>(touched[i]);
      const std::int32_t most = deg[q] < deg_p ? deg[q] : deg_p;
      counts[q] = k[i] = i % 4 == 0 ? (i % 8 ? most : 0) : std::uniform_int_distribution<std::int32_t>(0, most)(rng);
      deg_q[i] = deg[q];
    }
    const std::vector<double> values = plain_similarities(k, deg_p, deg_q);
    std::vector<double> want(n + 1, -1.0), got(n + 1, -1.0);
    std::vector<std::int32_t> want_counts = counts;
    for (std::size_t i = 0; i < touched.size(); ++i) {
      want[static_cast<std::size_t>(touched[i])] = values[i];
      want_counts[static_cast<std::size_t>(touched[i])] = 0;
    }
    ops().finish_touched(counts.data(), deg.data(), deg_p, touched.data(), touched.size(), got.data());
    EXPECT_TRUE(same_bits(got, want)) << "n=" << n;
    EXPECT_EQ(counts, want_counts) << "n=" << n;
  }
}

// Scaled in place at every offset of the run, with the factors' offset moved
// on its own; the whole buffer is compared, so a write outside the run shows.
TEST_P(InnerLoops, ScaleRuns) {
  // One NaN encoding (see one_nan): where two NaNs meet, either may come out.
  const auto input = tarvik::testing::one_nan(tarvik::testing::random_factors(600, true, 8));
  const auto factors = tarvik::testing::one_nan(tarvik::testing::random_factors(600, true, 9));
  for (std::size_t n : lengths) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t factor_offset = 0; factor_offset < 8; ++factor_offset) {
        const double *v = factors.data() + factor_offset;
        std::vector<double> want = input, got = input, want_both = input, got_both = input;
        for (std::size_t q = 0; q < n; ++q) {
          want[offset + q] = input[offset + q] * v[q];
          want_both[offset + q] = (input[offset + q] * v[q]) * 0.75;
        }
        ops().scale_run(got.data() + offset, v, n);
        ops().scale_run_both(got_both.data() + offset, v, 0.75, n);
        EXPECT_TRUE(same_bits(got, want))
            << "n=" << n << " offset " << offset << " factors at " << factor_offset;
        EXPECT_TRUE(same_bits(got_both, want_both))
            << "n=" << n << " offset " << offset << " factors at " << factor_offset;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, InnerLoops, ::testing::ValuesIn(built_isas()),
                         [](const auto &info) { return isa_label(info.param); });

}  // namespace
