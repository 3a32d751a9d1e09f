// The graph library against the oracle of its own (tests/support/oracle.h),
// bit for bit: every query form, on handles built from dense runs and from
// CSR, on every instruction set this machine has, counted both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/queries.h"
#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
#include "support/fp_environment.h"
#include "support/graph_handles.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "support/oracle.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using tarvik::kernels::isa_descriptor;
using tarvik::kernels::strategy;
using namespace tarvik::testing;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The oracle's neighbour sets of the runs of m, and its dense result.
oracle::neighbourhoods sets_of(const std::vector<double> &m, std::size_t n) {
  return oracle::from_dense(m.data(), static_cast<std::int32_t>(n));
}
std::vector<double> expected(const std::vector<double> &m, std::size_t n) { return oracle::dense(sets_of(m, n)); }

// CSR of the same neighbour sets as run p of m, made awkward: stored
// entries in shuffled order (in column order in odd rows), some stored twice (a non-positive copy beside
// a positive one), explicit zeros, negatives and NaN among the values, and
// self-loops of any sign.
struct csr {
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
};
csr awkward_csr(const std::vector<double> &m, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  csr c;
  for (std::size_t p = 0; p < n; ++p) {
    std::vector<std::pair<std::int32_t, double>> row;
    for (std::size_t q = 0; q < n; ++q) {
      const double v = m[p * n + q];
      const bool keep = v > 0.0 || p == q || rng() % 4 == 0;  // some non-neighbours stored too
      if (keep) row.emplace_back(static_cast<std::int32_t>(q), p == q ? -1.0 : v);
      if (v > 0.0 && rng() % 5 == 0) row.emplace_back(static_cast<std::int32_t>(q), rng() % 2 ? -0.0 : nan);
      if (v > 0.0 && rng() % 7 == 0) row.emplace_back(static_cast<std::int32_t>(q), 2.0);
    }
    if (p % 2 == 0) std::shuffle(row.begin(), row.end(), rng);
    for (auto [q, v] : row) {
      c.indices.push_back(q);
      c.values.push_back(v);
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

// A handle on a given instruction set and way of counting, read in `parts`
// and, with `link`, linked by parts.
tarvik_status build(const isa_descriptor *isa, strategy how, std::size_t parts, const std::vector<double> *dense,
                    const csr *c, std::size_t n, tarvik_graph **out, bool link = false) {
  tarvik_graph_builder *b = nullptr;
  const auto order = static_cast<std::int32_t>(n);
  const auto count = static_cast<std::int32_t>(parts);
  tarvik_status s = dense != nullptr ? tarvik_graph_builder_dense(dense->data(), order, count, &b)
                                     : tarvik_graph_builder_csr(order, c->indptr.data(), c->indices.data(),
                                                                c->values.data(), count, &b);
  if (s != TARVIK_OK) return s;
  b->isa = isa;
  // Parts read last to first: their order must not matter.
  for (std::size_t i = parts; i-- > 0 && s == TARVIK_OK;) {
    s = tarvik_graph_builder_read(b, static_cast<std::int32_t>(i), nullptr);
  }
  for (std::size_t i = parts; link && i-- > 0 && s == TARVIK_OK;) {
    s = tarvik_graph_builder_link(b, static_cast<std::int32_t>(i));
  }
  if (s == TARVIK_OK) s = tarvik::graph::finish(*b, *out, how);
  tarvik_graph_builder_free(b);
  return s;
}

// The oracle's sparse rows [r0, r1) through the filters.
oracle::sparse plain_sparse(const oracle::neighbourhoods &g, std::size_t r0, std::size_t r1, std::int64_t top_k,
                            const double *min_value) {
  oracle::cuts cuts;
  cuts.top_k = top_k;
  if (min_value != nullptr) cuts.min_value = *min_value;
  return oracle::sparse_rows(g, static_cast<std::int32_t>(r0), static_cast<std::int32_t>(r1), cuts);
}

void expect_same_sparse(const tarvik_sparse *got, const oracle::sparse &want) {
  EXPECT_EQ(oracle::difference(read_sparse(got), want), "");
}

struct way {
  const isa_descriptor *isa;
  strategy how;
};
void PrintTo(const way &w, std::ostream *os) { *os << w.isa->name << " " << strategy_label(w.how); }
std::vector<way> all_ways() {
  std::vector<way> ways;
  for (const isa_descriptor *isa : built_isas()) {
    for (strategy how : all_strategies) ways.push_back({isa, how});
  }
  return ways;
}
std::string way_name(const ::testing::TestParamInfo<way> &info) {
  std::string name = isa_label(info.param.isa) + "_" + strategy_label(info.param.how);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Every built instruction set, skipped by name where this CPU cannot run it.
class GraphQueries : public ::testing::TestWithParam<way> {
 protected:
  void SetUp() override {
    if (!tarvik::kernels::supported(*GetParam().isa)) {
      GTEST_SKIP() << GetParam().isa->name << " is built, but this CPU cannot run it";
    }
  }
};

// Every query form, on every matrix kind and on orders around the 64-row
// blocks, from dense runs and from awkward CSR, agrees with the oracle.
TEST_P(GraphQueries, GiveTheOraclesBits) {
  const way w = GetParam();
  std::uint64_t seed = 11;
  for (const matrix_kind &kind : matrix_kinds()) {
    for (std::size_t n : {1u, 2u, 3u, 64u, 65u, 131u}) {
      const std::vector<double> input = random_matrix(n, kind, ++seed);
      const oracle::neighbourhoods sets = sets_of(input, n);
      const std::vector<double> want = oracle::dense(sets);
      const csr c = awkward_csr(input, n, seed);
      // Sparse rows: all, a middle block, with each filter and both.
      const double thresholds[] = {0.3, 0.0, -1.0, 0.6400000000000001};
      struct filter {
        std::int64_t top_k;
        const double *min_value;
      };
      const filter filters[] = {{-1, nullptr}, {0, nullptr},        {1, nullptr},       {3, nullptr},
                                {-1, &thresholds[0]}, {-1, &thresholds[1]}, {-1, &thresholds[2]},
                                {2, &thresholds[0]},  {5, &thresholds[3]}};
      // Every filter on all rows; a middle block and an empty one with
      // a filter each.
      struct block {
        std::size_t r0, r1;
        std::span<const filter> filters;
      };
      const block blocks[] = {{0, n, filters}, {n / 3, n - n / 4, std::span(filters).subspan(7, 1)},
                              {n, n, std::span(filters).subspan(2, 1)}};
      struct sparse_case {
        std::pair<std::size_t, std::size_t> rows;
        filter f;
        oracle::sparse want;
      };
      std::vector<sparse_case> sparse_cases;
      for (const block &bl : blocks) {
        for (const filter &f : bl.filters) {
          sparse_cases.push_back({{bl.r0, bl.r1}, f, plain_sparse(sets, bl.r0, bl.r1, f.top_k, f.min_value)});
        }
      }
      for (bool from_csr : {false, true}) {
        for (std::size_t parts : {std::size_t{1}, std::min<std::size_t>(n, 3)}) {
          const bool link = parts > 1 && n % 2 == 1;  // linked by parts, or finished whole
          SCOPED_TRACE(std::string(kind.name) + " n=" + std::to_string(n) + (from_csr ? " csr" : " dense") +
                       " parts=" + std::to_string(parts) + (link ? " linked" : ""));
          graph_ptr g;
          ASSERT_EQ(build(w.isa, w.how, parts, from_csr ? nullptr : &input, from_csr ? &c : nullptr, n, &g.g, link),
                    TARVIK_OK);
          if (w.how != strategy::automatic) {
            EXPECT_EQ(tarvik_graph_dense_counting(g.g), w.how == strategy::dense);
          }

          // The whole matrix, in 1, 2 and 5 parts written last to first
          // (as many as there are rows).
          for (std::int32_t pieces : {1, 2, 5}) {
            if (static_cast<std::size_t>(pieces) > n) continue;
            std::vector<double> m(n * n, -7.0);
            for (std::int32_t i = pieces; i-- > 0;) {
              ASSERT_EQ(tarvik_graph_write_matrix(g.g, m.data(), i, pieces, nullptr), TARVIK_OK);
            }
            EXPECT_TRUE(same_bits(m, want)) << pieces << " parts: " << first_difference(m, want);
          }
          // And through a writer that holds every part's scratch.
          {
            std::vector<double> m(n * n, -7.0);
            tarvik_matrix_writer *writer = nullptr;
            const auto parts = static_cast<std::int32_t>(std::min<std::size_t>(4, n));
            ASSERT_EQ(tarvik_graph_matrix_writer(g.g, parts, &writer), TARVIK_OK);
            for (std::int32_t i = parts; i-- > 0;) ASSERT_EQ(tarvik_matrix_writer_write(writer, m.data(), i, nullptr), TARVIK_OK);
            tarvik_matrix_writer_free(writer);
            EXPECT_TRUE(same_bits(m, want)) << "writer: " << first_difference(m, want);
          }

          // Dense rows in blocks that cross the 64-row edges, into rows
          // wider than n whose tails must stay as they were.
          const std::size_t stride = n + 3;
          std::vector<double> rows(n * stride, -7.0);
          for (std::size_t r0 = 0; r0 < n; r0 += 37) {
            const std::size_t r1 = std::min(n, r0 + 37);
            ASSERT_EQ(tarvik_graph_dense_rows(g.g, static_cast<std::int32_t>(r0), static_cast<std::int32_t>(r1),
                                              rows.data() + r0 * stride, static_cast<std::int64_t>(stride), nullptr),
                      TARVIK_OK);
          }
          for (std::size_t p = 0; p < n; ++p) {
            ASSERT_EQ(std::memcmp(rows.data() + p * stride, want.data() + p * n, n * sizeof(double)), 0) << "row " << p;
            for (std::size_t q = n; q < stride; ++q) ASSERT_EQ(rows[p * stride + q], -7.0);
          }

          for (const sparse_case &sc : sparse_cases) {
            const auto [r0, r1] = sc.rows;
            const filter &f = sc.f;
            {
              SCOPED_TRACE("rows " + std::to_string(r0) + ".." + std::to_string(r1) + " top_k " +
                           std::to_string(f.top_k) + " min " + (f.min_value ? std::to_string(*f.min_value) : "none"));
              sparse_ptr s;
              ASSERT_EQ(tarvik_graph_sparse_rows(g.g, static_cast<std::int32_t>(r0), static_cast<std::int32_t>(r1),
                                                 f.top_k, f.min_value, nullptr, &s.s),
                        TARVIK_OK);
              EXPECT_EQ(tarvik_sparse_columns(s.s), static_cast<std::int64_t>(n));
              expect_same_sparse(s.s, sc.want);
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, GraphQueries, ::testing::ValuesIn(all_ways()), way_name);

// Rows whose columns lie close together and rows whose columns lie far
// apart are put in column order in two ways; a graph of both (a ring of
// near neighbours, and random far ones) runs both, with and without the
// filters.
TEST_P(GraphQueries, SparseRowsNearAndFarGiveTheOraclesBits) {
  const way w = GetParam();
  const std::size_t n = 1200, half = n / 2;
  std::vector<double> input(n * n, 0.0);
  std::mt19937_64 rng(5);
  for (std::size_t p = 0; p < n; ++p) {
    if (p < half) {
      for (std::size_t d = 1; d <= 3; ++d) input[p * n + (p + d) % half] = input[((p + d) % half) * n + p] = 1.0;
    } else {
      const std::size_t q = half + rng() % half;
      input[p * n + q] = input[q * n + p] = 0.5;
    }
  }
  const std::vector<double> want = expected(input, n);
  // Read and linked in parts, so that the parts make the lists.
  graph_ptr g;
  ASSERT_EQ(build(w.isa, w.how, 3, &input, nullptr, n, &g.g, true), TARVIK_OK);
  EXPECT_EQ(g.g->lists_by_parts, !tarvik_graph_dense_counting(g.g));
  const double threshold = 0.2;
  struct query {
    std::size_t r0, r1;
    std::int64_t top_k;
    const double *min_value;
  };
  for (const query &q : {query{0, n, -1, nullptr}, query{0, n, -1, &threshold}, query{n / 3, n - n / 4, -1, nullptr},
                         query{n / 3, n - n / 4, 2, &threshold}}) {
    SCOPED_TRACE("rows " + std::to_string(q.r0) + ".." + std::to_string(q.r1) + " top_k " + std::to_string(q.top_k));
    tarvik::graph::sparse_rows_report report;
    sparse_ptr s;
    ASSERT_EQ(tarvik::graph::sparse_rows(*g.g, q.r0, q.r1, q.top_k, q.min_value, s.s, &report), TARVIK_OK);
    expect_same_sparse(s.s, plain_sparse(sets_of(input, n), q.r0, q.r1, q.top_k, q.min_value));
    EXPECT_FALSE(report.wide_counts);
    if (!tarvik_graph_dense_counting(g.g)) {
      EXPECT_GT(report.in_span_order, 0u);
      EXPECT_GT(report.from_bits, 0u);
      EXPECT_EQ(report.in_span_order + report.from_bits + report.sorted_lists, q.r1 - q.r0);
    }
  }
}

// A writer told what its buffer holds stores only what the buffer lacks.
// To see which entries it stored, the buffer's promise is broken on
// purpose: a sentinel where the result is +0.0 survives a scattered row and
// is overwritten in a row stored whole. Kept promises give the oracle's bits.
TEST(GraphMatrixWriter, StoresOnlyWhatTheBufferLacks) {
  const std::size_t n = 400;
  std::mt19937_64 rng(8);
  std::vector<double> input(n * n, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    for (int e = 0; e < 3; ++e) {
      const std::size_t q = rng() % n;
      input[p * n + q] = input[q * n + p] = 0.25 + static_cast<double>(e);
    }
  }
  // Rows holding an entry that is neither above zero nor +0.0 (as a
  // non-neighbour, where the result is +0.0) cannot be vouched for.
  const double strays[] = {-0.0, nan, -nan, -1.0, -5e-324, -std::numeric_limits<double>::infinity()};
  std::vector<bool> stray_row(n, false);
  for (std::size_t i = 0; i < std::size(strays); ++i) {
    const std::size_t p = 7 + 31 * i;
    for (std::size_t q = 0;; ++q) {
      if (input[p * n + q] == 0.0 && q != p) {
        input[p * n + q] = strays[i];
        stray_row[p] = true;
        break;
      }
    }
  }
  const std::vector<double> want = expected(input, n);
  const double sentinel = std::bit_cast<double>(std::uint64_t{0x7ff80000deadbeefu});
  // Every entry that is +0.0 in the input and in the result, but the first
  // of each row, as the sentinel.
  auto planted = [&](std::vector<double> m) {
    for (std::size_t p = 0; p < n; ++p) {
      bool first = true;
      for (std::size_t q = 0; q < n; ++q) {
        if (std::bit_cast<std::uint64_t>(input[p * n + q]) == 0 && std::bit_cast<std::uint64_t>(want[p * n + q]) == 0) {
          if (!first) m[p * n + q] = sentinel;
          first = false;
        }
      }
    }
    return m;
  };
  // Whether rows [0, n) of m are the result, where `scattered(p)` with
  // the sentinels left in place.
  auto expect_rows = [&](const std::vector<double> &m, auto scattered) {
    std::size_t kept = 0;
    for (std::size_t p = 0; p < n; ++p) {
      std::vector<double> row(want.begin() + static_cast<std::ptrdiff_t>(p * n),
                              want.begin() + static_cast<std::ptrdiff_t>((p + 1) * n));
      if (scattered(p)) {
        for (std::size_t q = 0; q < n; ++q) {
          if (std::bit_cast<std::uint64_t>(m[p * n + q]) == std::bit_cast<std::uint64_t>(sentinel)) {
            row[q] = sentinel;
            ++kept;
          }
        }
      }
      if (std::memcmp(row.data(), m.data() + p * n, n * sizeof(double)) != 0) {
        ADD_FAILURE() << "row " << p;
        break;
      }
    }
    return kept;
  };
  auto write = [&](const tarvik_graph *g, std::int32_t buffer, std::vector<double> &m) {
    tarvik_matrix_writer *writer = nullptr;
    ASSERT_EQ(tarvik_graph_matrix_writer_over(g, 3, buffer, &writer), TARVIK_OK);
    for (std::int32_t i = 3; i-- > 0;) ASSERT_EQ(tarvik_matrix_writer_write(writer, m.data(), i, nullptr), TARVIK_OK);
    tarvik_matrix_writer_free(writer);
  };
  const auto every = [](std::size_t) { return true; };
  const auto none = [](std::size_t) { return false; };
  const auto plain = [&](std::size_t p) { return !stray_row[p]; };
  for (strategy how : {strategy::sparse, strategy::dense}) {
    SCOPED_TRACE(strategy_label(how));
    const bool lists = how == strategy::sparse;  // a dense handle stores every entry
    for (bool link : {false, true}) {
      // Over the source itself: as promised, and with sentinels planted
      // after reading.
      for (bool honest : {true, false}) {
        std::vector<double> m = input;
        graph_ptr g;
        ASSERT_EQ(build(&tarvik::kernels::best_isa(), how, 3, &m, nullptr, n, &g.g, link), TARVIK_OK);
        if (!honest) std::ranges::copy(planted(input), m.begin());
        write(g.g, TARVIK_BUFFER_SOURCE, m);
        if (honest) {
          EXPECT_TRUE(same_bits(m, want)) << first_difference(m, want);
        } else if (lists) {
          EXPECT_GT(expect_rows(m, plain), n);
        } else {
          expect_rows(m, none);
        }
      }
      graph_ptr g;
      ASSERT_EQ(build(&tarvik::kernels::best_isa(), how, 3, &input, nullptr, n, &g.g, link), TARVIK_OK);
      // SOURCE over another buffer, and ANY: every entry stored.
      for (std::int32_t buffer : {TARVIK_BUFFER_SOURCE, TARVIK_BUFFER_ANY}) {
        std::vector<double> m = planted(std::vector<double>(n * n, 0.0));
        write(g.g, buffer, m);
        expect_rows(m, none);
      }
      // ZEROS: every row may be scattered, stray or not.
      std::vector<double> zeros(n * n, 0.0);
      write(g.g, TARVIK_BUFFER_ZEROS, zeros);
      EXPECT_TRUE(same_bits(zeros, want)) << first_difference(zeros, want);
      std::vector<double> m = planted(std::vector<double>(n * n, 0.0));
      write(g.g, TARVIK_BUFFER_ZEROS, m);
      if (lists) {
        EXPECT_GT(expect_rows(m, every), n);
      } else {
        expect_rows(m, none);
      }
    }
  }
  // A handle from CSR has no source to vouch for.
  csr c;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) {
      if (input[p * n + q] > 0.0) {
        c.indices.push_back(static_cast<std::int32_t>(q));
        c.values.push_back(1.0);
      }
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  graph_ptr g;
  ASSERT_EQ(build(&tarvik::kernels::best_isa(), strategy::sparse, 1, nullptr, &c, n, &g.g), TARVIK_OK);
  std::vector<double> m = planted(input);
  write(g.g, TARVIK_BUFFER_SOURCE, m);
  expect_rows(m, none);
}

// Counts are kept in 16 bits while no degree passes 65535; past it, in 32.
// One row lists 70,000 others, which list no one (so N(q) = {q}): row 0
// shares one neighbour with each of them, and each of them with row 0.
TEST(GraphSparseRows, DegreesPastSixteenBitsAreCountedWide) {
  const std::int32_t n = 70001;
  csr c;
  for (std::int32_t q = 1; q < n; ++q) c.indices.push_back(q);
  c.values.assign(c.indices.size(), 1.0);
  c.indptr.assign(static_cast<std::size_t>(n) + 1, static_cast<std::int64_t>(c.indices.size()));
  c.indptr[0] = 0;
  graph_ptr g;
  ASSERT_EQ(build(&tarvik::kernels::best_isa(), strategy::sparse, 1, nullptr, &c, static_cast<std::size_t>(n), &g.g),
            TARVIK_OK);
  tarvik::graph::sparse_rows_report report;
  sparse_ptr s;
  ASSERT_EQ(tarvik::graph::sparse_rows(*g.g, 0, static_cast<std::size_t>(n), -1, nullptr, s.s, &report), TARVIK_OK);
  EXPECT_TRUE(report.wide_counts);
  oracle::sparse want;
  for (std::int32_t q = 1; q < n; ++q) {
    want.indices.push_back(q);
    want.values.push_back(oracle::score(1, n, 1));
  }
  want.indptr.push_back(static_cast<std::int64_t>(want.indices.size()));
  for (std::int32_t q = 1; q < n; ++q) {
    want.indices.push_back(0);
    want.values.push_back(oracle::score(1, 1, n));
    want.indptr.push_back(static_cast<std::int64_t>(want.indices.size()));
  }
  expect_same_sparse(s.s, want);
}

// A dense handle priced to count by column sums builds their slab once and
// writes the whole matrix by parts from it: the oracle's bits.
// The parts of a whole dense write: in order, every tile of the upper
// triangle in exactly one, splits inside a row block only at the allowed
// columns, and each part within one unit (a tile, or a row block's share of
// a group of columns) of its share of them.
TEST(GraphDenseParts, TilesOfThePartsCoverTheTriangleOnce) {
  using tarvik::kernels::part_tiles;
  using position = std::pair<std::size_t, std::size_t>;
  for (std::size_t blocks : {1u, 2u, 5u, 10u, 63u, 250u}) {
    for (std::size_t align : {1u, 4u}) {
      for (std::size_t parts : {1u, 2u, 3u, 7u, 8u, 13u, 300u}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks, align " + std::to_string(align) + ", " +
                     std::to_string(parts) + " parts");
        std::vector<tarvik::kernels::tile_span> spans;
        for (std::size_t i = 0; i < parts; ++i) spans.push_back(part_tiles(blocks, align, i, parts));
        std::vector<std::size_t> owner, units(parts, 0);
        std::size_t all_units = 0;
        for (std::size_t bi = 0; bi < blocks; ++bi) {
          for (std::size_t bj = bi; bj < blocks; ++bj) {
            std::size_t owners = 0, who = 0;
            for (std::size_t i = 0; i < parts; ++i) {
              const auto &t = spans[i];
              const position at{bi, bj};
              if (position{t.first_block, t.first_column} <= at && at < position{t.end_block, t.end_column}) {
                ++owners;
                who = i;
              }
            }
            ASSERT_EQ(owners, 1u) << "tile " << bi << "," << bj;
            owner.push_back(who);
            // A unit starts at a row block's first tile and at each allowed
            // column past it.
            if (bj == bi || bj % align == 0) {
              ++units[who];
              ++all_units;
            }
          }
        }
        EXPECT_TRUE(std::is_sorted(owner.begin(), owner.end()));
        const double share = static_cast<double>(all_units) / static_cast<double>(parts);
        for (std::size_t i = 0; i < parts; ++i) {
          const auto &t = spans[i];
          EXPECT_TRUE(t.first_column == t.first_block || t.first_column % align == 0) << "part " << i;
          EXPECT_LE(std::abs(static_cast<double>(units[i]) - share), 1.0) << "part " << i;
        }
      }
    }
  }
}

TEST(GraphColumnSums, PartsShareOneSlab) {
  const std::vector<isa_descriptor> tables = priced_for_column_sums();
  ASSERT_FALSE(tables.empty());
  for (const isa_descriptor &priced : tables) {
    SCOPED_TRACE(priced.name);
    for (std::size_t n : {65u, 300u, 600u}) {
      const std::vector<double> input = random_matrix(n, matrix_kinds()[3], n);
      const std::vector<double> want = expected(input, n);
      // The slab built when finishing, or filled by the parts as they are
      // linked.
      for (bool link : {false, true}) {
        graph_ptr g;
        ASSERT_EQ(build(&priced, strategy::dense, link ? 3 : 2, &input, nullptr, n, &g.g, link), TARVIK_OK);
        EXPECT_TRUE(g.g->slab.ok());
        // (At 65 the lists would pay by the count of members alone, so the
        // parts leave the slab to finishing.)
        EXPECT_EQ(g.g->slab_by_parts, link && n > 65) << "n=" << n;
        // 7 parts of 600 split row blocks at a group of column sums.
        for (std::int32_t pieces : {1, 3, 7}) {
          std::vector<double> m(n * n, -7.0);
          for (std::int32_t i = 0; i < pieces; ++i) {
            ASSERT_EQ(tarvik_graph_write_matrix(g.g, m.data(), i, pieces, nullptr), TARVIK_OK);
          }
          EXPECT_TRUE(same_bits(m, want)) << pieces << " parts" << (link ? ", linked: " : ": ")
                                          << first_difference(m, want);
        }
      }
    }
  }
}

// Values worked out by hand from the formula, in each rounding mode (each
// quotient and the product rounded in turn), that the oracle and every way
// of counting must give: the edge, the one-way edge and the path of three,
// a star's leaves and its hub beside a leaf.
TEST(GraphOracle, HandComputedValues) {
  struct edge {
    std::int32_t p, q;
  };
  struct worked {
    const char *what;
    std::int32_t n;
    std::vector<edge> edges;  // each one way; both ways where listed twice
    std::int32_t p, q;
    double nearest, upward, downward, toward_zero;
  };
  const worked table[] = {
      // N(0) = N(1) = {0, 1}: k = 2, 4/5 * 4/5.
      {"edge", 2, {{0, 1}, {1, 0}}, 0, 1, 0.6400000000000001, 0.6400000000000001, 0.6399999999999998,
       0.6399999999999998},
      // N(0) = {0, 1}, N(1) = {1}: k = 1, 2/4 * 2/3.
      {"one way", 2, {{0, 1}}, 1, 0, 0.3333333333333333, 0.33333333333333337, 0.3333333333333333,
       0.3333333333333333},
      // N(0) = {0, 1}, N(1) = {0, 1, 2}: k = 2, 4/5 * 4/6.
      {"path, end and middle", 3, {{0, 1}, {1, 0}, {1, 2}, {2, 1}}, 0, 1, 0.5333333333333333, 0.5333333333333334,
       0.5333333333333332, 0.5333333333333332},
      // N(0) = {0, 1}, N(2) = {1, 2}: k = 1, 2/4 * 2/4.
      {"path, both ends", 3, {{0, 1}, {1, 0}, {1, 2}, {2, 1}}, 2, 0, 0.25, 0.25, 0.25, 0.25},
      // Hub 0 of four leaves, N(0) = {0..4}, N(1) = {0, 1}: k = 2, 4/8 * 4/5.
      {"hub and leaf", 5, {{0, 1}, {1, 0}, {0, 2}, {2, 0}, {0, 3}, {3, 0}, {0, 4}, {4, 0}}, 0, 3, 0.4, 0.4,
       0.39999999999999997, 0.39999999999999997},
      {"two leaves", 5, {{0, 1}, {1, 0}, {0, 2}, {2, 0}, {0, 3}, {3, 0}, {0, 4}, {4, 0}}, 4, 2, 0.25, 0.25, 0.25,
       0.25},
      {"no one shared", 3, {{0, 1}, {1, 0}}, 2, 0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const worked &w : table) {
    std::vector<double> m(static_cast<std::size_t>(w.n) * static_cast<std::size_t>(w.n), 0.0);
    for (const edge &e : w.edges) m[static_cast<std::size_t>(e.p * w.n + e.q)] = 1.0;
    const oracle::neighbourhoods sets = sets_of(m, static_cast<std::size_t>(w.n));
    graph_ptr g;
    ASSERT_EQ(tarvik_graph_from_dense(m.data(), w.n, &g.g), TARVIK_OK);
    const std::pair<int, double> modes[] = {{FE_TONEAREST, w.nearest},
                                            {FE_UPWARD, w.upward},
                                            {FE_DOWNWARD, w.downward},
                                            {FE_TOWARDZERO, w.toward_zero}};
    for (const auto &[rounding, value] : modes) {
      SCOPED_TRACE(std::string(w.what) + ", " + describe({rounding, false, false}));
      std::vector<double> row(static_cast<std::size_t>(w.n), -7.0);
      double from_oracle = -7.0;
      {
        scoped_environment in({rounding, false, false});
        from_oracle = oracle::similarity(sets, w.p, w.q);
        ASSERT_EQ(tarvik_graph_dense_rows(g.g, w.p, w.p + 1, row.data(), w.n, nullptr), TARVIK_OK);
      }
      EXPECT_TRUE(same_bits(&from_oracle, &value, 1)) << from_oracle;
      EXPECT_TRUE(same_bits(&row[static_cast<std::size_t>(w.q)], &value, 1)) << row[static_cast<std::size_t>(w.q)];
    }
  }
}

// Ties in top-k go to the lower column: a star's leaves are all alike.
TEST(GraphTopK, TiesGoToTheLowerColumn) {
  const std::size_t n = 9;
  std::vector<double> m(n * n, 0.0);
  for (std::size_t q = 1; q < n; ++q) m[q] = m[q * n] = 1.0;
  graph_ptr g;
  ASSERT_EQ(tarvik_graph_from_dense(m.data(), static_cast<std::int32_t>(n), &g.g), TARVIK_OK);
  sparse_ptr s;
  ASSERT_EQ(tarvik_graph_sparse_rows(g.g, 5, 6, 3, nullptr, nullptr, &s.s), TARVIK_OK);
  ASSERT_EQ(tarvik_sparse_entries(s.s), 3);
  // Row 5: the hub (0) shares the most; the other leaves tie, so 1 and 2.
  EXPECT_EQ(std::vector<std::int32_t>(tarvik_sparse_indices(s.s), tarvik_sparse_indices(s.s) + 3),
            (std::vector<std::int32_t>{0, 1, 2}));
}

// A handle read and asked in another floating-point environment, given as
// a value captured there, gives the oracle's bits in that environment (a
// subnormal is no neighbour under denormals-are-zero), and the thread's own
// environment comes back after each call.
TEST(GraphEnvironment, CallsRunInTheGivenEnvironment) {
  const std::size_t n = 70;
  const std::vector<double> input = random_matrix(n, matrix_kinds()[3], 5);
  for (const fp_environment &e : all_environments()) {
    SCOPED_TRACE(describe(e));
    std::vector<double> want;
    tarvik_fp_env captured{};
    {
      scoped_environment in(e);
      want = expected(input, n);
      ASSERT_EQ(tarvik_fp_env_capture(&captured), TARVIK_OK);
    }
    const fp_controls before = read_controls();
    tarvik_graph_builder *b = nullptr;
    ASSERT_EQ(tarvik_graph_builder_dense(input.data(), static_cast<std::int32_t>(n), 1, &b), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_read(b, 0, &captured), TARVIK_OK);
    EXPECT_TRUE(read_controls() == before);
    graph_ptr g;
    ASSERT_EQ(tarvik_graph_builder_finish(b, &g.g), TARVIK_OK);
    tarvik_graph_builder_free(b);
    std::vector<double> got(n * n);
    ASSERT_EQ(tarvik_graph_dense_rows(g.g, 0, static_cast<std::int32_t>(n), got.data(),
                                      static_cast<std::int64_t>(n), &captured),
              TARVIK_OK);
    EXPECT_TRUE(same_bits(got, want)) << first_difference(got, want);
    EXPECT_TRUE(read_controls() == before);
  }
}

// The whole calls on two threads run every one of them in the caller's
// environment: the one given in the run, or else the calling thread's own,
// in each directed rounding and each subnormal setting.
// The graph is large enough that each call has blocks for both threads, and
// holds subnormal entries (no neighbours under denormals-are-zero), so
// that a worker in another environment reads or rounds differently.
TEST(GraphEnvironment, WholeCallsRunEveryWorkerInTheCallersEnvironment) {
  const std::size_t n = 600;
  const auto order = static_cast<std::int32_t>(n);
  std::mt19937_64 rng(12);
  std::vector<double> input(n * n, 0.0);
  for (std::size_t i = 0; i < n * 12; ++i) input[rng() % (n * n)] = rng() % 3 == 0 ? 5e-324 : 1.0;
  // Each directed rounding, and each subnormal setting, once.
  const fp_environment environments[] = {
      {FE_UPWARD, false, false}, {FE_DOWNWARD, true, false}, {FE_TOWARDZERO, false, true}, {FE_TONEAREST, true, true}};
  for (const fp_environment &e : environments) {
    SCOPED_TRACE(describe(e));
    oracle::neighbourhoods sets;
    std::vector<double> want;
    oracle::sparse want_rows;
    tarvik_fp_env captured{};
    {
      scoped_environment in(e);
      sets = sets_of(input, n);
      want = oracle::dense(sets);
      want_rows = oracle::sparse_rows(sets, 0, order);
      ASSERT_EQ(tarvik_fp_env_capture(&captured), TARVIK_OK);
    }
    for (const bool handed : {true, false}) {
      SCOPED_TRACE(handed ? "given in the run" : "the calling thread's");
      std::optional<scoped_environment> thread;
      if (!handed) thread.emplace(e);
      tarvik_run run;
      tarvik_run_init(&run);
      run.workers = 2;
      run.env = handed ? &captured : nullptr;
      graph_ptr g;
      ASSERT_EQ(tarvik_graph_build_dense(input.data(), order, &run, &g.g), TARVIK_OK);
      std::vector<double> m(n * n, -7.0);
      ASSERT_EQ(tarvik_graph_matrix(g.g, m.data(), TARVIK_BUFFER_ANY, &run), TARVIK_OK);
      sparse_ptr s;
      ASSERT_EQ(tarvik_graph_sparse(g.g, 0, order, nullptr, &run, &s.s, nullptr), TARVIK_OK);
      thread.reset();
      EXPECT_EQ(oracle::difference(m, want), "");
      EXPECT_EQ(oracle::difference(read_sparse(s.s), want_rows), "");
    }
  }
}

// Bad input: each refused with its status, and nothing written.
TEST(GraphErrors, BadInputIsRefusedAndNothingWritten) {
  const std::int64_t good_ptr[] = {0, 1, 2};
  const std::int32_t good_idx[] = {1, 0};
  const std::int64_t starts_late[] = {1, 1, 2};
  const std::int64_t decreasing[] = {0, 2, 1};
  const std::int32_t negative[] = {-1, 0};
  const std::int32_t too_big[] = {2, 0};
  struct csr_case {
    const char *what;
    std::int32_t n;
    const std::int64_t *indptr;
    const std::int32_t *indices;
    std::int32_t parts;
    tarvik_status want;
  };
  const csr_case cases[] = {
      {"offsets start past 0", 2, starts_late, good_idx, 1, TARVIK_BAD_OFFSETS},
      {"offsets decrease", 2, decreasing, good_idx, 1, TARVIK_BAD_OFFSETS},
      {"a negative index", 2, good_ptr, negative, 1, TARVIK_INDEX_OUT_OF_RANGE},
      {"an index of n", 2, good_ptr, too_big, 2, TARVIK_INDEX_OUT_OF_RANGE},
      {"a negative order", -1, good_ptr, good_idx, 1, TARVIK_BAD_ORDER},
      {"no offsets", 2, nullptr, good_idx, 1, TARVIK_NULL_ARGUMENT},
      {"no indices", 2, good_ptr, nullptr, 1, TARVIK_NULL_ARGUMENT},
      {"no parts", 2, good_ptr, good_idx, 0, TARVIK_BAD_ARGUMENT},
      {"more parts than rows", 2, good_ptr, good_idx, 3, TARVIK_BAD_ARGUMENT},
  };
  for (const csr_case &c : cases) {
    SCOPED_TRACE(c.what);
    static int sentinel;
    tarvik_graph *const untouched = reinterpret_cast<tarvik_graph *>(&sentinel);
    tarvik_graph *g = untouched;  // must stay as it is
    tarvik_graph_builder *b = nullptr;
    tarvik_status s = tarvik_graph_builder_csr(c.n, c.indptr, c.indices, nullptr, c.parts, &b);
    for (std::int32_t i = 0; s == TARVIK_OK && i < c.parts; ++i) s = tarvik_graph_builder_read(b, i, nullptr);
    if (s == TARVIK_OK) s = tarvik_graph_builder_finish(b, &g);
    tarvik_graph_builder_free(b);
    EXPECT_EQ(s, c.want) << tarvik_status_message(s);
    EXPECT_EQ(g, untouched);
  }

  // Linking out of turn: before every part is read, a part twice, some
  // parts but not all, then finishing twice.
  {
    const std::int64_t ptr[] = {0, 1, 2, 3};
    const std::int32_t idx[] = {1, 2, 0};
    tarvik_graph_builder *b = nullptr;
    ASSERT_EQ(tarvik_graph_builder_csr(3, ptr, idx, nullptr, 3, &b), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_read(b, 0, nullptr), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_link(b, 0), TARVIK_BAD_STATE);
    EXPECT_EQ(tarvik_graph_builder_read(b, 1, nullptr), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_read(b, 2, nullptr), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_link(b, 3), TARVIK_BAD_ARGUMENT);
    EXPECT_EQ(tarvik_graph_builder_link(b, 1), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_link(b, 1), TARVIK_BAD_STATE);
    tarvik_graph *g = nullptr;
    EXPECT_EQ(tarvik_graph_builder_finish(b, &g), TARVIK_BAD_STATE);
    EXPECT_EQ(tarvik_graph_builder_link(b, 0), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_link(b, 2), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_finish(b, &g), TARVIK_OK);
    tarvik_graph *again = nullptr;
    EXPECT_EQ(tarvik_graph_builder_finish(b, &again), TARVIK_BAD_STATE);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(tarvik_graph_order(g), 3);
    tarvik_graph_free(g);
    tarvik_graph_builder_free(b);
  }

  // Linking after a finish that linked nothing: the builder's arrays now
  // belong to the handle, so every link is out of turn, for dense and CSR
  // builders of one part and of several.
  {
    const std::int64_t ptr[] = {0, 1, 2, 3};
    const std::int32_t idx[] = {1, 2, 0};
    std::vector<double> m(9, 1.0);
    for (const bool dense : {false, true}) {
      for (const std::int32_t parts : {1, 3}) {
        SCOPED_TRACE(std::string(dense ? "dense, " : "CSR, ") + std::to_string(parts) + " parts");
        tarvik_graph_builder *b = nullptr;
        ASSERT_EQ(dense ? tarvik_graph_builder_dense(m.data(), 3, parts, &b)
                        : tarvik_graph_builder_csr(3, ptr, idx, nullptr, parts, &b),
                  TARVIK_OK);
        for (std::int32_t i = 0; i < parts; ++i) EXPECT_EQ(tarvik_graph_builder_read(b, i, nullptr), TARVIK_OK);
        tarvik_graph *g = nullptr;
        ASSERT_EQ(tarvik_graph_builder_finish(b, &g), TARVIK_OK);
        for (std::int32_t i = 0; i < parts; ++i) EXPECT_EQ(tarvik_graph_builder_link(b, i), TARVIK_BAD_STATE);
        EXPECT_EQ(tarvik_graph_builder_read(b, 0, nullptr), TARVIK_BAD_STATE);
        EXPECT_EQ(tarvik_graph_order(g), 3);
        tarvik_graph_free(g);
        tarvik_graph_builder_free(b);
      }
    }
  }

  // Builders: a part read twice, a part left unread, a part out of range.
  {
    std::vector<double> m(16, 1.0);
    tarvik_graph_builder *b = nullptr;
    ASSERT_EQ(tarvik_graph_builder_dense(m.data(), 4, 2, &b), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_read(b, 2, nullptr), TARVIK_BAD_ARGUMENT);
    EXPECT_EQ(tarvik_graph_builder_read(b, 0, nullptr), TARVIK_OK);
    EXPECT_EQ(tarvik_graph_builder_read(b, 0, nullptr), TARVIK_BAD_STATE);
    tarvik_graph *g = nullptr;
    EXPECT_EQ(tarvik_graph_builder_finish(b, &g), TARVIK_BAD_STATE);
    EXPECT_EQ(g, nullptr);
    tarvik_graph_builder_free(b);
  }

  // Queries.
  std::vector<double> m(9, 1.0);
  graph_ptr g;
  ASSERT_EQ(tarvik_graph_from_dense(m.data(), 3, &g.g), TARVIK_OK);
  std::vector<double> out(12, -7.0);
  const tarvik_fp_env bad_env{4, 0, 0};
  struct query_case {
    const char *what;
    std::int32_t r0, r1;
    std::int64_t stride;
    const tarvik_fp_env *env;
    tarvik_status want;
  };
  const query_case queries[] = {
      {"negative r0", -1, 2, 3, nullptr, TARVIK_BAD_ROWS},     {"reversed rows", 2, 1, 3, nullptr, TARVIK_BAD_ROWS},
      {"rows past n", 0, 4, 3, nullptr, TARVIK_BAD_ROWS},      {"stride below n", 0, 3, 2, nullptr, TARVIK_BAD_ARGUMENT},
      {"a rounding of 4", 0, 3, 3, &bad_env, TARVIK_BAD_ARGUMENT},
  };
  for (const query_case &q : queries) {
    SCOPED_TRACE(q.what);
    EXPECT_EQ(tarvik_graph_dense_rows(g.g, q.r0, q.r1, out.data(), q.stride, q.env), q.want);
    tarvik_sparse *s = nullptr;
    if (q.stride >= 3) {
      EXPECT_EQ(tarvik_graph_sparse_rows(g.g, q.r0, q.r1, -1, nullptr, q.env, &s), q.want);
    }
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
  tarvik_sparse *s = nullptr;
  EXPECT_EQ(tarvik_graph_sparse_rows(g.g, 0, 3, -1, &nan, nullptr, &s), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(tarvik_graph_write_matrix(g.g, out.data(), 1, 1, nullptr), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_graph_write_matrix(g.g, out.data(), 0, 0, nullptr), TARVIK_BAD_ARGUMENT);
  tarvik_matrix_writer *writer = nullptr;
  for (std::int32_t buffer : {-1, 3}) {
    EXPECT_EQ(tarvik_graph_matrix_writer_over(g.g, 2, buffer, &writer), TARVIK_BAD_ARGUMENT);
    EXPECT_EQ(writer, nullptr);
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
  EXPECT_EQ(tarvik_similarity_in_place(out.data(), -1), TARVIK_BAD_ORDER);
  EXPECT_STREQ(tarvik_status_message(TARVIK_OUT_OF_MEMORY), "not enough memory");
  EXPECT_STREQ(tarvik_status_message(12345), "unknown status");
}

// Every allocation of building and of each query refused in turn: the call
// reports that memory was short and writes nothing, or succeeds with the
// right bits; nothing leaks either way.
TEST(GraphMemory, EveryRefusalIsReportedAndNothingLeaks) {
  for (strategy how : {strategy::dense, strategy::sparse}) {
    SCOPED_TRACE(strategy_label(how));
    const std::size_t n = 70;
    const std::vector<double> input = random_matrix(n, matrix_kinds()[2], 3);
    const oracle::neighbourhoods sets = sets_of(input, n);
    const std::vector<double> want = oracle::dense(sets);
    const csr c = awkward_csr(input, n, 3);
    // One pass of the whole way, counting its allocations; then each refused.
    auto whole_way = [&](std::vector<double> &m) {
      graph_ptr g;
      tarvik_status s = build(&tarvik::kernels::best_isa(), how, 2, nullptr, &c, n, &g.g, true);
      if (s == TARVIK_OK) s = tarvik_graph_write_matrix(g.g, m.data(), 0, 1, nullptr);
      if (s != TARVIK_OK) return s;
      sparse_ptr sp;
      s = tarvik_graph_sparse_rows(g.g, 0, static_cast<std::int32_t>(n), 4, nullptr, nullptr, &sp.s);
      if (s == TARVIK_OK) expect_same_sparse(sp.s, plain_sparse(sets, 0, n, 4, nullptr));
      return s;
    };
    std::vector<double> m(n * n, -7.0);
    const std::int64_t before = allocations();
    ASSERT_EQ(whole_way(m), TARVIK_OK);
    const std::int64_t made = allocations() - before;
    ASSERT_GT(made, 3);
    const std::int64_t live = live_blocks();
    for (std::int64_t refused = 0; refused < made; ++refused) {
      SCOPED_TRACE("allocation " + std::to_string(refused) + " refused");
      std::vector<double> got(n * n, -7.0);
      tarvik_status s;
      {
        refuse_next_allocation refuse(refused);
        s = whole_way(got);
      }
      // A refused column-sum scratch falls back to counting row pairs.
      EXPECT_TRUE(s == TARVIK_OUT_OF_MEMORY || (s == TARVIK_OK && same_bits(got, want))) << tarvik_status_message(s);
      EXPECT_EQ(live_blocks(), live);
    }
    // Partition and work count the in-degrees of a handle without lists in
    // scratch of their own: refused, they say so and write no bounds.
    {
      std::vector<double> half(n * n);
      for (std::size_t i = 0; i < half.size(); ++i) half[i] = (i * 7919 % 13) < 7 ? 1.0 : 0.0;
      graph_ptr g;
      ASSERT_EQ(build(&tarvik::kernels::best_isa(), strategy::dense, 1, &half, nullptr, n, &g.g), TARVIK_OK);
      ASSERT_EQ(tarvik_graph_dense_counting(g.g), 1);
      std::int32_t bounds[5] = {-1, -1, -1, -1, -1};
      std::int64_t w = -1;
      {
        refuse_next_allocation refuse(0);
        EXPECT_EQ(tarvik_graph_partition(g.g, 4, bounds), TARVIK_OUT_OF_MEMORY);
      }
      {
        refuse_next_allocation refuse(1);
        EXPECT_EQ(tarvik_graph_partition(g.g, 4, bounds), TARVIK_OUT_OF_MEMORY);
        EXPECT_EQ(bounds[0], -1);
      }
      for (std::int64_t refused : {0, 1}) {
        refuse_next_allocation refuse(refused);
        EXPECT_EQ(tarvik_graph_work(g.g, 0, static_cast<std::int32_t>(n), &w), TARVIK_OUT_OF_MEMORY);
        EXPECT_EQ(w, -1);
      }
      EXPECT_EQ(tarvik_graph_partition(g.g, 4, bounds), TARVIK_OK);
      EXPECT_EQ(bounds[4], static_cast<std::int32_t>(n));
    }
    // A writer refused any of its scratch writes nothing and hands out
    // nothing; once made, its parts write the whole matrix.
    {
      graph_ptr g;
      ASSERT_EQ(build(&tarvik::kernels::best_isa(), how, 1, nullptr, &c, n, &g.g), TARVIK_OK);
      const std::int64_t before_writer = allocations();
      tarvik_matrix_writer *writer = nullptr;
      ASSERT_EQ(tarvik_graph_matrix_writer(g.g, 3, &writer), TARVIK_OK);
      tarvik_matrix_writer_free(writer);
      const std::int64_t writer_made = allocations() - before_writer;
      for (std::int64_t refused = 0; refused < writer_made; ++refused) {
        refuse_next_allocation refuse(refused);
        writer = nullptr;
        EXPECT_EQ(tarvik_graph_matrix_writer(g.g, 3, &writer), TARVIK_OUT_OF_MEMORY) << refused;
        EXPECT_EQ(writer, nullptr);
      }
    }

    // The in-place form: any allocation refused, the matrix stays as it was.
    std::vector<double> in_place = input;
    const std::int64_t before_in_place = allocations();
    ASSERT_EQ(tarvik_similarity_in_place(in_place.data(), static_cast<std::int32_t>(n)), TARVIK_OK);
    const std::int64_t in_place_made = allocations() - before_in_place;
    ASSERT_TRUE(same_bits(in_place, want));
    for (std::int64_t refused = 0; refused < in_place_made; ++refused) {
      in_place = input;
      {
        refuse_next_allocation refuse(refused);
        EXPECT_EQ(tarvik_similarity_in_place(in_place.data(), static_cast<std::int32_t>(n)), TARVIK_OUT_OF_MEMORY)
            << refused;
      }
      EXPECT_TRUE(same_bits(in_place, input)) << refused;
    }
    EXPECT_EQ(tarvik_similarity_in_place(in_place.data(), static_cast<std::int32_t>(n)), TARVIK_OK);
    EXPECT_TRUE(same_bits(in_place, want));
  }
}

}  // namespace
