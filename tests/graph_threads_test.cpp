// The graph library driven by many threads at once: builder parts read
// together, the whole matrix written in parts together, and row blocks of
// one handle asked together, in an environment passed as a value. Run
// under ThreadSanitizer by the test script's thread step.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kernels/similarity.h"
#include "support/fp_environment.h"
#include "support/matrices.h"
#include "tarvik_graph.h"

namespace {

using namespace tarvik::testing;

constexpr int threads = 6;

template <class F>
void on_threads(F work) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(work, i);
  for (std::thread &t : pool) t.join();
}

TEST(GraphThreads, PartsAndBlocksOnManyThreadsGiveTheExportsBits) {
  for (const matrix_kind &kind : {matrix_kinds()[1], matrix_kinds()[3]}) {
    SCOPED_TRACE(kind.name);
    const std::size_t n = 300;
    const auto order = static_cast<std::int32_t>(n);
    const std::vector<double> input = random_matrix(n, kind, 21);
    // The environment the caller asks for, as a value; the workers start
    // in their own (the default) and must not keep it.
    const fp_environment upward{FE_UPWARD, false, false};
    std::vector<double> want = input;
    tarvik_fp_env env{};
    {
      scoped_environment in(upward);
      tarvik::kernels::shared_neighbour_similarity(want.data(), order);
      tarvik_fp_env_capture(&env);
    }

    // From CSR, read and linked by parts at once, the same handle's bits.
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int32_t> indices;
    std::vector<double> values;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = 0; q < n; ++q) {
        if (input[p * n + q] != 0.0) {
          indices.push_back(static_cast<std::int32_t>(q));
          values.push_back(input[p * n + q]);
        }
      }
      indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    std::vector<tarvik_status> status(threads, TARVIK_BAD_STATE);
    tarvik_graph_builder *b = nullptr;
    ASSERT_EQ(tarvik_graph_builder_csr(order, indptr.data(), indices.data(), values.data(), threads, &b), TARVIK_OK);
    on_threads([&](int i) { status[i] = tarvik_graph_builder_read(b, i, &env); });
    for (tarvik_status s : status) ASSERT_EQ(s, TARVIK_OK);
    on_threads([&](int i) { status[i] = tarvik_graph_builder_link(b, i); });
    for (tarvik_status s : status) ASSERT_EQ(s, TARVIK_OK);
    tarvik_graph *from_csr = nullptr;
    ASSERT_EQ(tarvik_graph_builder_finish(b, &from_csr), TARVIK_OK);
    tarvik_graph_builder_free(b);
    std::vector<double> got(n * n);
    on_threads([&](int i) { status[i] = tarvik_graph_write_matrix(from_csr, got.data(), i, threads, &env); });
    for (tarvik_status s : status) ASSERT_EQ(s, TARVIK_OK);
    EXPECT_TRUE(same_bits(got, want)) << first_difference(got, want);
    tarvik_graph_free(from_csr);

    std::vector<double> m = input;
    ASSERT_EQ(tarvik_graph_builder_dense(m.data(), order, threads, &b), TARVIK_OK);
    on_threads([&](int i) { status[i] = tarvik_graph_builder_read(b, i, &env); });
    for (tarvik_status s : status) ASSERT_EQ(s, TARVIK_OK);
    tarvik_graph *g = nullptr;
    ASSERT_EQ(tarvik_graph_builder_finish(b, &g), TARVIK_OK);
    tarvik_graph_builder_free(b);

    // In place, into the matrix the handle was read from, through a writer.
    tarvik_matrix_writer *writer = nullptr;
    ASSERT_EQ(tarvik_graph_matrix_writer(g, threads, &writer), TARVIK_OK);
    on_threads([&](int i) { status[i] = tarvik_matrix_writer_write(writer, m.data(), i, &env); });
    tarvik_matrix_writer_free(writer);
    for (tarvik_status s : status) ASSERT_EQ(s, TARVIK_OK);
    EXPECT_TRUE(same_bits(m, want)) << first_difference(m, want);

    // Row blocks of the one handle, dense and sparse, all at once.
    std::vector<double> rows(n * n, -1.0);
    std::vector<tarvik_sparse *> blocks(threads, nullptr);
    on_threads([&](int i) {
      const auto r0 = static_cast<std::int32_t>(n * i / threads), r1 = static_cast<std::int32_t>(n * (i + 1) / threads);
      status[i] = tarvik_graph_dense_rows(g, r0, r1, rows.data() + static_cast<std::size_t>(r0) * n, order, &env);
      if (status[i] == TARVIK_OK) status[i] = tarvik_graph_sparse_rows(g, r0, r1, -1, nullptr, &env, &blocks[i]);
    });
    for (tarvik_status s : status) ASSERT_EQ(s, TARVIK_OK);
    EXPECT_TRUE(same_bits(rows, want)) << first_difference(rows, want);
    std::vector<double> from_sparse(n * n, 0.0);
    for (int i = 0; i < threads; ++i) {
      const std::size_t r0 = n * static_cast<std::size_t>(i) / threads;
      const std::int64_t *ptr = tarvik_sparse_indptr(blocks[i]);
      for (std::int64_t r = 0; r < tarvik_sparse_rows(blocks[i]); ++r) {
        for (std::int64_t e = ptr[r]; e < ptr[r + 1]; ++e) {
          from_sparse[(r0 + static_cast<std::size_t>(r)) * n + static_cast<std::size_t>(tarvik_sparse_indices(blocks[i])[e])] =
              tarvik_sparse_values(blocks[i])[e];
        }
      }
      tarvik_sparse_free(blocks[i]);
    }
    EXPECT_TRUE(same_bits(from_sparse, want)) << first_difference(from_sparse, want);
    tarvik_graph_free(g);
  }
}

}  // namespace
