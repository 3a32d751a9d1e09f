// The three ways that the sparse rows of a handle with lists put a row's
// columns in order (the counts of a close span read in order, the set bits
// of a bit row, a sorted list of the columns as first counted), each
// reached by rows built for it and reported, against the oracle bit for bit
// on every instruction set, in 16-bit and in 32-bit count cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/queries.h"
#include "kernels/dispatch.h"
#include "support/graph_handles.h"
#include "support/kernel_choices.h"
#include "support/oracle.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using tarvik::kernels::isa_descriptor;
using namespace tarvik::testing;

constexpr std::int32_t block = 2000;

// Three blocks of rows, each linked only within itself:
//   [0, block): a ring, each vertex linked to the two on either side, so
//     that a row's columns lie close together (read in span order);
//   [block, 2 block): three random links each across the whole block, so
//     that a row's few columns lie far apart (sorted);
//   [2 block, 3 block): random links to vertices at most 60 away, so that
//     the columns lie apart but crowd their span's words (read from bits);
// and, with `hub`, one vertex more linked to 65,536 more that link to no
// one else, so that a degree passes 65535 and the counts are 32-bit.
struct csr {
  std::int32_t n = 0;
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
};
csr three_blocks(bool hub) {
  constexpr std::int32_t hub_links = 65536;
  csr c;
  c.n = 3 * block + (hub ? 1 + hub_links : 0);
  std::vector<std::vector<std::int32_t>> rows(static_cast<std::size_t>(c.n));
  const auto link = [&](std::int32_t p, std::int32_t q) {
    if (p == q) return;
    rows[static_cast<std::size_t>(p)].push_back(q);
    rows[static_cast<std::size_t>(q)].push_back(p);
  };
  std::mt19937_64 rng(21);
  for (std::int32_t p = 0; p < block; ++p) {
    link(p, (p + 1) % block);
    link(p, (p + 2) % block);
  }
  for (std::int32_t p = block; p < 2 * block; ++p) {
    for (int i = 0; i < 3; ++i) link(p, block + static_cast<std::int32_t>(rng() % block));
  }
  for (std::int32_t p = 2 * block; p < 3 * block; ++p) {
    for (int i = 0; i < 3; ++i) {
      const std::int32_t q = p + static_cast<std::int32_t>(rng() % 121) - 60;
      if (q >= 2 * block && q < 3 * block) link(p, q);
    }
  }
  if (hub) {
    for (std::int32_t q = 1; q <= hub_links; ++q) link(3 * block, 3 * block + q);
  }
  c.indptr.push_back(0);
  for (std::vector<std::int32_t> &row : rows) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    c.indices.insert(c.indices.end(), row.begin(), row.end());
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

tarvik_status build(const isa_descriptor *isa, const csr &c, tarvik_graph **out) {
  tarvik_graph_builder *b = nullptr;
  tarvik_status s = tarvik_graph_builder_csr(c.n, c.indptr.data(), c.indices.data(), nullptr, 1, &b);
  if (s != TARVIK_OK) return s;
  b->isa = isa;
  s = tarvik_graph_builder_read(b, 0, nullptr);
  if (s == TARVIK_OK) s = tarvik::graph::finish(*b, *out, tarvik::kernels::strategy::sparse);
  tarvik_graph_builder_free(b);
  return s;
}

struct query {
  std::int32_t r0, r1;
  std::int64_t top_k;
  bool threshold;
};
constexpr double min_value = 0.1;

// The full rows (written in place), a top k with a threshold (written
// through the cut), and a range across the blocks' edges; each row reached
// its way, and every one of the three ways reached where the rows span
// the blocks.
void expect_oracle_rows(const isa_descriptor *isa, bool hub) {
  const csr c = three_blocks(hub);
  const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), nullptr);
  graph_ptr g;
  ASSERT_EQ(build(isa, c, &g.g), TARVIK_OK);
  ASSERT_FALSE(tarvik_graph_dense_counting(g.g));
  // (With the hub, whose oracle rows are long, the full rows only.)
  const std::vector<query> queries = hub ? std::vector<query>{{0, 3 * block, -1, false}}
                                         : std::vector<query>{{0, 3 * block, -1, false},
                                                              {0, 3 * block, 3, true},
                                                              {block / 2, 5 * block / 2, -1, false}};
  for (const query &q : queries) {
    SCOPED_TRACE("rows " + std::to_string(q.r0) + ".." + std::to_string(q.r1) + " top_k " +
                 std::to_string(q.top_k));
    tarvik::graph::sparse_rows_report report;
    sparse_ptr s;
    ASSERT_EQ(tarvik::graph::sparse_rows(*g.g, static_cast<std::size_t>(q.r0), static_cast<std::size_t>(q.r1),
                                         q.top_k, q.threshold ? &min_value : nullptr, s.s, &report),
              TARVIK_OK);
    oracle::cuts cuts;
    cuts.top_k = q.top_k;
    if (q.threshold) cuts.min_value = min_value;
    EXPECT_EQ(oracle::difference(read_sparse(s.s), oracle::sparse_rows(sets, q.r0, q.r1, cuts)), "");
    EXPECT_EQ(report.wide_counts, hub);
    EXPECT_GT(report.in_span_order, 0u);
    EXPECT_GT(report.sorted_lists, 0u);
    EXPECT_GT(report.from_bits, 0u);
    EXPECT_EQ(report.in_span_order + report.sorted_lists + report.from_bits, static_cast<std::size_t>(q.r1 - q.r0));
  }
}

class SparseCounting : public ::testing::TestWithParam<const isa_descriptor *> {
 protected:
  void SetUp() override {
    if (!tarvik::kernels::supported(*GetParam())) {
      GTEST_SKIP() << GetParam()->name << " is built, but this CPU cannot run it";
    }
  }
};

TEST_P(SparseCounting, EachWayOfOrderingGivesTheOraclesBits) { expect_oracle_rows(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(EveryIsa, SparseCounting, ::testing::ValuesIn(built_isas()),
                         [](const ::testing::TestParamInfo<const isa_descriptor *> &info) {
                           std::string name = isa_label(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The same rows with 32-bit counts (the cells, not the instruction set,
// differ).
TEST(SparseCountingWide, EachWayOfOrderingGivesTheOraclesBits) {
  expect_oracle_rows(&tarvik::kernels::best_isa(), true);
}

}  // namespace
