// The graph library at its edges, each against the oracle: the degree where
// counts leave 16 bits, the orders where bit rows fill a 64-bit word, every
// count argument at its bound and one past it, parts as many as rows, empty
// row ranges, and sizes at the limits of the index types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/queries.h"
#include "graph/whole_calls.h"
#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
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


struct csr {
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
};

// A star: vertex 0 and `leaves` others, each leaf linked to the hub only.
// |N(0)| = leaves + 1, |N(leaf)| = 2.
csr star(std::int32_t leaves) {
  csr c;
  for (std::int32_t q = 1; q <= leaves; ++q) c.indices.push_back(q);
  c.indptr.push_back(leaves);
  for (std::int32_t q = 1; q <= leaves; ++q) {
    c.indices.push_back(0);
    c.indptr.push_back(c.indptr.back() + 1);
  }
  return c;
}

// A handle of one instruction set and way of counting, its builder of
// `parts` parts read, and linked by parts when asked.
tarvik_status build(const isa_descriptor &isa, strategy how, std::int32_t parts, const std::vector<double> *dense,
                    const csr *c, std::int32_t n, tarvik_graph **out, bool link = false) {
  tarvik_graph_builder *b = nullptr;
  tarvik_status s = dense != nullptr ? tarvik_graph_builder_dense(dense->data(), n, parts, &b)
                                     : tarvik_graph_builder_csr(n, c->indptr.data(), c->indices.data(), nullptr,
                                                                parts, &b);
  if (s != TARVIK_OK) return s;
  b->isa = &isa;
  for (std::int32_t i = 0; i < parts && s == TARVIK_OK; ++i) s = tarvik_graph_builder_read(b, i, nullptr);
  for (std::int32_t i = 0; link && i < parts && s == TARVIK_OK; ++i) s = tarvik_graph_builder_link(b, i);
  if (s == TARVIK_OK) s = tarvik::graph::finish(*b, *out, how);
  tarvik_graph_builder_free(b);
  return s;
}

// Counts stay in 16 bits up to a degree of 65,535 and go to 32 at 65,536:
// stars whose hub has each of those degrees, a hundred rows of each (the
// hub's among them) through the oracle, and the hub's value with a leaf as
// worked out by hand (k = 2: 4/(d + 3) * 4/5).
TEST(GraphBoundaries, DegreesAtTheSixteenBitLimit) {
  struct row {
    std::int32_t hub_degree;
    bool wide;
    double hub_and_leaf;
  };
  for (const row r : {row{65535, false, 4.882663492935396e-05}, row{65536, true, 4.882588992813439e-05}}) {
    SCOPED_TRACE("hub degree " + std::to_string(r.hub_degree));
    const std::int32_t n = r.hub_degree;
    const csr c = star(n - 1);
    const oracle::neighbourhoods sets = oracle::from_csr(n, c.indptr.data(), c.indices.data(), nullptr);
    graph_ptr g;
    ASSERT_EQ(tarvik_graph_from_csr(n, c.indptr.data(), c.indices.data(), nullptr, &g.g), TARVIK_OK);
    ASSERT_EQ(tarvik_graph_dense_counting(g.g), 0);
    ASSERT_EQ(tarvik_graph_degree(g.g, 0), r.hub_degree);
    EXPECT_EQ(g.g->narrow_degree.ok(), !r.wide);
    for (const auto &[r0, r1] : {std::pair{0, 5}, std::pair{n - 5, n}}) {
      tarvik::graph::sparse_rows_report report;
      sparse_ptr s;
      ASSERT_EQ(tarvik::graph::sparse_rows(*g.g, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1), -1,
                                           nullptr, s.s, &report),
                TARVIK_OK);
      EXPECT_EQ(report.wide_counts, r.wide);
      EXPECT_EQ(oracle::difference(read_sparse(s.s), oracle::sparse_rows(sets, r0, r1)), "") << r0 << ".." << r1;
      if (r0 == 0) {
        // The hub lists its leaves; each leaf every vertex but itself.
        ASSERT_EQ(tarvik_sparse_entries(s.s), 5 * static_cast<std::int64_t>(n - 1));
        EXPECT_EQ(tarvik_sparse_values(s.s)[0], r.hub_and_leaf);
      }
    }
    // The same rows through the whole call, on two threads, with a cut.
    tarvik_run run;
    tarvik_run_init(&run);
    run.workers = 2;
    tarvik_sparse_query query;
    tarvik_sparse_query_init(&query);
    query.top_k = 3;
    sparse_ptr s;
    ASSERT_EQ(tarvik_graph_sparse(g.g, 0, 90, &query, &run, &s.s, nullptr), TARVIK_OK);
    oracle::cuts cuts;
    cuts.top_k = 3;
    EXPECT_EQ(oracle::difference(read_sparse(s.s), oracle::sparse_rows(sets, 0, 90, cuts)), "");
  }
}

// Bit rows at orders about one and two 64-bit words, on every instruction
// set, counted by row pairs and by column sums (the slab), built in one part
// and in as many parts as rows: the whole matrix (in one part and in n),
// dense rows across a word edge and the sparse rows give the oracle's bits.
TEST(GraphBoundaries, BitRowsAtWordEdges) {
  // Each table priced against the column sums, and for them.
  std::vector<isa_descriptor> by_pairs;
  for (const isa_descriptor *isa : supported_isas()) {
    by_pairs.push_back(*isa);
    by_pairs.back().costs.column_row_ns = by_pairs.back().costs.column_pass_ns = 1e9;
  }
  const std::vector<isa_descriptor> by_columns = priced_for_column_sums();
  std::vector<const isa_descriptor *> tables;
  for (const isa_descriptor &priced : by_pairs) tables.push_back(&priced);
  for (const isa_descriptor &priced : by_columns) tables.push_back(&priced);
  std::uint64_t seed = 40;
  for (std::int32_t n : {63, 64, 65, 127, 128}) {
    const auto size = static_cast<std::size_t>(n);
    const std::vector<double> input = random_matrix(size, matrix_kinds()[seed % matrix_kinds().size()], seed);
    ++seed;
    const oracle::neighbourhoods sets = oracle::from_dense(input.data(), n);
    const std::vector<double> want = oracle::dense(sets);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const bool slab = t >= tables.size() - by_columns.size();
      for (const std::int32_t parts : {1, n}) {
        SCOPED_TRACE(std::string(tables[t]->name) + (slab ? " by column sums" : " by row pairs") +
                     ", n=" + std::to_string(n) + ", parts=" + std::to_string(parts));
        graph_ptr g;
        ASSERT_EQ(build(*tables[t], strategy::dense, parts, &input, nullptr, n, &g.g, parts > 1), TARVIK_OK);
        ASSERT_EQ(tarvik_graph_dense_counting(g.g), 1);
        EXPECT_EQ(g.g->slab.ok(), slab);
        for (const std::int32_t pieces : {1, n}) {
          std::vector<double> m(size * size, -7.0);
          for (std::int32_t i = 0; i < pieces; ++i) {
            ASSERT_EQ(tarvik_graph_write_matrix(g.g, m.data(), i, pieces, nullptr), TARVIK_OK);
          }
          EXPECT_EQ(oracle::difference(m, want), "") << pieces << " pieces";
        }
        const std::int32_t r0 = n / 2 - 3, r1 = n;  // across the first word's edge
        std::vector<double> rows(static_cast<std::size_t>(r1 - r0) * size);
        ASSERT_EQ(tarvik_graph_dense_rows(g.g, r0, r1, rows.data(), n, nullptr), TARVIK_OK);
        EXPECT_EQ(oracle::difference(rows, oracle::dense_rows(sets, r0, r1)), "");
        sparse_ptr s;
        ASSERT_EQ(tarvik_graph_sparse_rows(g.g, 0, n, -1, nullptr, nullptr, &s.s), TARVIK_OK);
        EXPECT_EQ(oracle::difference(read_sparse(s.s), oracle::sparse_rows(sets, 0, n)), "");
      }
    }
  }
}

// Every count argument at its bound is taken and one past it is refused
// (TARVIK_BAD_ARGUMENT, nothing written or handed out): the builders' parts,
// the whole matrix's parts and the writers', partition's blocks, the
// workers of the whole calls; and ranges that are empty anywhere in [0, n]
// give nothing, on handles with lists and with bit rows.
TEST(GraphBoundaries, CountsAtTheirBoundsAndEmptyRanges) {
  for (const std::int32_t n : {0, 1, 7}) {
    const auto size = static_cast<std::size_t>(n);
    std::vector<double> input(size * size, 0.0);
    for (std::size_t p = 0; p + 1 < size; ++p) input[p * size + p + 1] = input[(p + 1) * size + p] = 1.0;
    csr c;
    for (std::size_t p = 0; p < size; ++p) {
      for (std::size_t q = 0; q < size; ++q) {
        if (input[p * size + q] > 0.0) c.indices.push_back(static_cast<std::int32_t>(q));
      }
      c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
    }
    const oracle::neighbourhoods sets = oracle::from_dense(input.data(), n);
    const std::vector<double> want = oracle::dense(sets);
    const std::int32_t most = n > 1 ? n : 1;
    for (const strategy how : {strategy::sparse, strategy::dense}) {
      for (const bool from_csr : {false, true}) {
        // (Bit rows are asked for only where there is a row.)
        if (n == 0 && how == strategy::dense) continue;
        SCOPED_TRACE("n=" + std::to_string(n) + (from_csr ? " CSR " : " dense ") + strategy_label(how));
        // The builder's parts: as many as rows, then one more.
        graph_ptr g;
        ASSERT_EQ(build(tarvik::kernels::best_isa(), how, most, from_csr ? nullptr : &input, from_csr ? &c : nullptr,
                        n, &g.g, true),
                  TARVIK_OK);
        EXPECT_EQ(tarvik_graph_dense_counting(g.g), how == strategy::dense ? 1 : 0);
        tarvik_graph_builder *b = nullptr;
        EXPECT_EQ(from_csr ? tarvik_graph_builder_csr(n, c.indptr.data(), c.indices.data(), nullptr, most + 1, &b)
                           : tarvik_graph_builder_dense(input.data(), n, most + 1, &b),
                  TARVIK_BAD_ARGUMENT);
        EXPECT_EQ(b, nullptr);

        // The whole matrix in as many parts as rows, by parts and through
        // each writer; one more part refused.
        std::vector<double> m(size * size, -7.0);
        for (std::int32_t i = 0; i < most; ++i) ASSERT_EQ(tarvik_graph_write_matrix(g.g, m.data(), i, most, nullptr), TARVIK_OK);
        EXPECT_EQ(oracle::difference(m, want), "");
        for (const std::int32_t buffer : {TARVIK_BUFFER_ANY, TARVIK_BUFFER_ZEROS, TARVIK_BUFFER_SOURCE}) {
          std::vector<double> into(size * size, buffer == TARVIK_BUFFER_ZEROS ? 0.0 : -7.0);
          writer_ptr w;
          ASSERT_EQ(tarvik_graph_matrix_writer_over(g.g, most, buffer, &w.w), TARVIK_OK);
          for (std::int32_t i = 0; i < most; ++i) ASSERT_EQ(tarvik_matrix_writer_write(w.w, into.data(), i, nullptr), TARVIK_OK);
          EXPECT_EQ(oracle::difference(into, want), "") << "buffer " << buffer;
          writer_ptr refused;
          EXPECT_EQ(tarvik_graph_matrix_writer_over(g.g, most + 1, buffer, &refused.w), TARVIK_BAD_ARGUMENT);
          EXPECT_EQ(refused.w, nullptr);
        }
        {
          std::vector<double> untouched(size * size, -7.0);
          writer_ptr refused;
          EXPECT_EQ(tarvik_graph_matrix_writer(g.g, most + 1, &refused.w), TARVIK_BAD_ARGUMENT);
          EXPECT_EQ(refused.w, nullptr);
          EXPECT_EQ(tarvik_graph_write_matrix(g.g, untouched.data(), 0, most + 1, nullptr), TARVIK_BAD_ARGUMENT);
          EXPECT_EQ(oracle::difference(untouched, std::vector<double>(size * size, -7.0)), "");
        }

        // Partition into as many blocks as rows; one more refused.
        std::vector<std::int32_t> bounds(static_cast<std::size_t>(most) + 2, -1);
        ASSERT_EQ(tarvik_graph_partition(g.g, most, bounds.data()), TARVIK_OK);
        EXPECT_EQ(bounds[0], 0);
        EXPECT_EQ(bounds[static_cast<std::size_t>(most)], n);
        EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end() - 1));
        EXPECT_EQ(bounds.back(), -1);
        std::vector<std::int32_t> refused_bounds(static_cast<std::size_t>(most) + 2, -1);
        EXPECT_EQ(tarvik_graph_partition(g.g, most + 1, refused_bounds.data()), TARVIK_BAD_ARGUMENT);
        EXPECT_EQ(refused_bounds[0], -1);

        // Empty row ranges at each end and inside.
        for (const std::int32_t r : {0, n / 2, n}) {
          EXPECT_EQ(tarvik_graph_dense_rows(g.g, r, r, nullptr, n, nullptr), TARVIK_OK) << r;
          sparse_ptr s;
          ASSERT_EQ(tarvik_graph_sparse_rows(g.g, r, r, 3, nullptr, nullptr, &s.s), TARVIK_OK) << r;
          EXPECT_EQ(tarvik_sparse_rows(s.s), 0);
          EXPECT_EQ(tarvik_sparse_entries(s.s), 0);
          EXPECT_EQ(tarvik_sparse_indptr(s.s)[0], 0);
          std::int64_t work = -1;
          EXPECT_EQ(tarvik_graph_work(g.g, r, r, &work), TARVIK_OK);
          EXPECT_EQ(work, 0);
          sparse_ptr whole;
          ASSERT_EQ(tarvik_graph_sparse(g.g, r, r, nullptr, nullptr, &whole.s, nullptr), TARVIK_OK);
          EXPECT_EQ(tarvik_sparse_rows(whole.s), 0);
        }
      }
    }
  }

  // Workers: 0 (every core) and 1..1,024 are taken, beyond them refused.
  std::vector<double> m(9, 1.0);
  graph_ptr g;
  ASSERT_EQ(tarvik_graph_from_dense(m.data(), 3, &g.g), TARVIK_OK);
  for (const std::int32_t workers : {0, 1, 1024, 1025, -1, std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const tarvik_status want = workers >= 0 && workers <= 1024 ? TARVIK_OK : TARVIK_BAD_ARGUMENT;
    tarvik_run run;
    tarvik_run_init(&run);
    run.workers = workers;
    sparse_ptr s;
    EXPECT_EQ(tarvik_graph_sparse(g.g, 0, 3, nullptr, &run, &s.s, nullptr), want);
    EXPECT_EQ(s.s == nullptr, want != TARVIK_OK);
    std::vector<double> out(9, -7.0);
    EXPECT_EQ(tarvik_graph_matrix(g.g, out.data(), TARVIK_BUFFER_ANY, &run), want);
    graph_ptr built;
    EXPECT_EQ(tarvik_graph_build_dense(m.data(), 3, &run, &built.g), want);
    EXPECT_EQ(built.g == nullptr, want != TARVIK_OK);
    if (want != TARVIK_OK) {
      EXPECT_EQ(oracle::difference(out, std::vector<double>(9, -7.0)), "");
    }
  }
}

// Sizes at the limits of the types: an order whose matrix has more bytes
// than size_t counts is too large; at the first order whose n * n passes
// INT32_MAX (46,341), a builder is made, and with each of its allocations
// refused it reports the memory short or does without, leaving nothing
// behind; a row stride
// whose rows overflow is too large. Nothing is handed out on any failure.
TEST(GraphBoundaries, SizesAtTheLimitsOfTheirTypes) {
  const double one = 1.0;
  tarvik_graph_builder *b = nullptr;
  if (sizeof(std::size_t) == 8) {
    EXPECT_EQ(tarvik_graph_builder_dense(&one, std::numeric_limits<std::int32_t>::max(), 1, &b), TARVIK_TOO_LARGE);
  } else {
    EXPECT_EQ(tarvik_graph_builder_dense(&one, 1 << 15, 1, &b), TARVIK_TOO_LARGE);
  }
  EXPECT_EQ(b, nullptr);
  if (sizeof(std::size_t) == 8) {
    // The matrix is only read by the parts, which are not read here.
    const std::int32_t n = 46341;
    const std::int64_t live = live_blocks();
    const std::int64_t before = allocations();
    ASSERT_EQ(tarvik_graph_builder_dense(&one, n, 4, &b), TARVIK_OK);
    tarvik_graph_builder_free(b);
    const std::int64_t made = allocations() - before;
    for (std::int64_t refused = 0; refused < made; ++refused) {
      b = nullptr;
      tarvik_status s;
      {
        refuse_next_allocation refuse(refused);
        s = tarvik_graph_builder_dense(&one, n, 4, &b);
      }
      // (The room for linking is optional: refused, the parts leave it to
      // finishing.)
      if (s == TARVIK_OK) {
        tarvik_graph_builder_free(b);
      } else {
        EXPECT_EQ(s, TARVIK_OUT_OF_MEMORY) << refused;
        EXPECT_EQ(b, nullptr);
      }
      EXPECT_EQ(live_blocks(), live);
    }
  }
  std::vector<double> m(4, 1.0);
  graph_ptr g;
  ASSERT_EQ(tarvik_graph_from_dense(m.data(), 2, &g.g), TARVIK_OK);
  std::vector<double> out(4, -7.0);
  EXPECT_EQ(tarvik_graph_dense_rows(g.g, 0, 2, out.data(), std::numeric_limits<std::int64_t>::max() / 4, nullptr),
            TARVIK_TOO_LARGE);
  EXPECT_EQ(oracle::difference(out, std::vector<double>(4, -7.0)), "");
}

}  // namespace

// The index width of a joined result, at the int32 limit: 4 bytes up to
// INT32_MAX entries unless 8 are asked for, 8 past it, and 4 asked for past
// it refused (the allocator is then never called).
TEST(GraphBoundaries, ResultIndexWidthAtTheInt32Limit) {
  const std::size_t limit = std::numeric_limits<std::int32_t>::max();
  struct width_case {
    std::size_t entries;
    std::int32_t requested;
    tarvik_status want;
    std::int32_t bytes;
  };
  const width_case cases[] = {
      {0, 0, TARVIK_OK, 4},          {limit, 0, TARVIK_OK, 4},         {limit + 1, 0, TARVIK_OK, 8},
      {limit, 4, TARVIK_OK, 4},      {limit + 1, 4, TARVIK_TOO_LARGE, -1}, {limit, 8, TARVIK_OK, 8},
      {limit + 1, 8, TARVIK_OK, 8},
  };
  for (const width_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.requested) + " bytes asked for");
    std::int32_t bytes = -1;
    EXPECT_EQ(tarvik::graph::result_index_bytes(c.entries, c.requested, bytes), c.want);
    EXPECT_EQ(bytes, c.bytes);
  }
}
