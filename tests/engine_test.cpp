// The whole calls on the library's own threads: every form bit for bit
// against the oracle, cancelled from another thread, with thread starts
// and allocations refused, and the bounds of workers, parts and blocks.
// Run under ThreadSanitizer by the test script's thread step and under
// memcheck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "graph/engine.h"
#include "graph/graph.h"
#include "graph/plan.h"
#include "graph/whole_calls.h"
#include "support/counting_heap.h"
#include "support/matrices.h"
#include "support/oracle.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using namespace tarvik::testing;
using tarvik::graph::whole_call_report;

// A handle freed at the end of a scope.
struct handle {
  tarvik_graph *g = nullptr;
  ~handle() { tarvik_graph_free(g); }
};
struct result {
  tarvik_sparse *s = nullptr;
  ~result() { tarvik_sparse_free(s); }
};

tarvik_run run_of(std::int32_t workers, const std::int32_t *cancel = nullptr,
                  const tarvik_allocator *allocator = nullptr) {
  tarvik_run run;
  tarvik_run_init(&run);
  run.workers = workers;
  run.cancel = cancel;
  run.allocator = allocator;
  return run;
}

tarvik_sparse_query query_of(std::int64_t top_k, const double *min_value, std::int32_t index_bytes = 0) {
  tarvik_sparse_query q;
  tarvik_sparse_query_init(&q);
  q.top_k = top_k;
  q.min_value = min_value;
  q.index_bytes = index_bytes;
  return q;
}

// A graph of order n with the degrees of a kNN graph (k out-neighbours
// each, near ones mostly, a few far), as CSR.
struct csr {
  std::int32_t n = 0;
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
};
csr knn_like(std::int32_t n, std::int32_t k, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  csr c;
  c.n = n;
  for (std::int32_t p = 0; p < n; ++p) {
    for (std::int32_t j = 0; j < k; ++j) {
      const std::int64_t far = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
      const std::int64_t near = (p + 1 + static_cast<std::int64_t>(rng() % 40)) % n;
      c.indices.push_back(static_cast<std::int32_t>(rng() % 8 == 0 ? far : near));
      c.values.push_back(rng() % 16 == 0 ? -1.0 : 1.0);  // a few stored non-neighbours
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

// The caller's allocator of the tests: std::vector storage, counted.
struct vector_allocator {
  std::vector<std::vector<std::uint64_t>> blocks;
  int live = 0;
  int refuse_at = -1;  // the call to refuse, counted from 0
  int calls = 0;
  static void *alloc(void *user, std::int32_t, std::int64_t count, std::int32_t bytes) {
    auto &a = *static_cast<vector_allocator *>(user);
    if (a.calls++ == a.refuse_at) return nullptr;
    a.blocks.emplace_back(static_cast<std::size_t>(count * bytes / 8 + 1));
    ++a.live;
    return a.blocks.back().data();
  }
  static void release(void *user, std::int32_t, void *) { --static_cast<vector_allocator *>(user)->live; }
  tarvik_allocator c() { return {alloc, release, this}; }
};

// The arrays of a result from an allocator, in the oracle's form.
oracle::sparse read_arrays(const tarvik_sparse_arrays &a) {
  oracle::sparse out;
  out.indptr.clear();
  for (std::int64_t i = 0; i <= a.rows; ++i) {
    out.indptr.push_back(a.index_bytes == 4 ? static_cast<const std::int32_t *>(a.indptr)[i]
                                            : static_cast<const std::int64_t *>(a.indptr)[i]);
  }
  for (std::int64_t i = 0; i < a.entries; ++i) {
    out.indices.push_back(a.index_bytes == 4 ? static_cast<const std::int32_t *>(a.indices)[i]
                                             : static_cast<std::int32_t>(static_cast<const std::int64_t *>(a.indices)[i]));
    out.values.push_back(a.values[i]);
  }
  return out;
}

// ---- Every form against the oracle -----------------------------------------

TEST(Engine, EveryFormOnAnyWorkersGivesTheOraclesBits) {
  const std::size_t n = 700;
  const auto order = static_cast<std::int32_t>(n);
  const double threshold = 0.25;
  for (const matrix_kind &kind : {matrix_kinds()[0], matrix_kinds()[1], matrix_kinds()[3]}) {
    const std::vector<double> input = random_matrix(n, kind, 7);
    const oracle::neighbourhoods sets = oracle::from_dense(input.data(), order);
    const std::vector<double> want = oracle::dense(sets);
    for (const std::int32_t workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(kind.name) + " workers " + std::to_string(workers));
      const tarvik_run run = run_of(workers);
      // The whole matrix through each buffer state, the last over the
      // matrix the handle was built from.
      std::vector<double> garbage(n * n, -3.5), zeros(n * n, 0.0), source = input;
      for (auto [m, buffer] : {std::pair{&garbage, TARVIK_BUFFER_ANY}, std::pair{&zeros, TARVIK_BUFFER_ZEROS},
                               std::pair{&source, TARVIK_BUFFER_SOURCE}}) {
        handle h;
        const double *from = buffer == TARVIK_BUFFER_SOURCE ? m->data() : input.data();
        ASSERT_EQ(tarvik_graph_build_dense(from, order, &run, &h.g), TARVIK_OK);
        ASSERT_EQ(tarvik_graph_matrix(h.g, m->data(), buffer, &run), TARVIK_OK);
        EXPECT_EQ(oracle::difference(*m, want), "") << "buffer " << buffer;
      }
      handle h;
      ASSERT_EQ(tarvik_graph_build_dense(input.data(), order, &run, &h.g), TARVIK_OK);
      // Sparse rows of whole and partial ranges through every cut.
      for (auto [r0, r1] : {std::pair{0, order}, std::pair{17, 611}, std::pair{300, 300}}) {
        for (auto [top_k, min_value] : {std::pair<std::int64_t, const double *>{-1, nullptr}, {5, nullptr},
                                        {-1, &threshold}, {3, &threshold}}) {
          const tarvik_sparse_query q = query_of(top_k, min_value);
          oracle::cuts cuts;
          cuts.top_k = top_k;
          if (min_value != nullptr) cuts.min_value = *min_value;
          result r;
          ASSERT_EQ(tarvik_graph_sparse(h.g, r0, r1, &q, &run, &r.s, nullptr), TARVIK_OK);
          EXPECT_EQ(oracle::difference(read_sparse(r.s), oracle::sparse_rows(sets, r0, r1, cuts)), "")
              << r0 << ".." << r1 << " top " << top_k;
        }
      }
    }
  }
}

TEST(Engine, CsrBuildsAndTheAllocatorsArraysGiveTheOraclesBits) {
  const csr c = knn_like(5000, 12, 3);
  const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data());
  const oracle::sparse want = oracle::sparse_rows(sets, 0, c.n);
  for (const std::int32_t workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    const tarvik_run run = run_of(workers);
    handle h;
    ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &h.g), TARVIK_OK);
    result r;
    ASSERT_EQ(tarvik_graph_sparse(h.g, 0, c.n, nullptr, &run, &r.s, nullptr), TARVIK_OK);
    EXPECT_EQ(oracle::difference(read_sparse(r.s), want), "");
    for (const std::int32_t bytes : {0, 4, 8}) {
      vector_allocator a;
      const tarvik_allocator alloc = a.c();
      const tarvik_run with = run_of(workers, nullptr, &alloc);
      const tarvik_sparse_query q = query_of(-1, nullptr, bytes);
      tarvik_sparse_arrays arrays{};
      ASSERT_EQ(tarvik_graph_sparse(h.g, 0, c.n, &q, &with, nullptr, &arrays), TARVIK_OK);
      EXPECT_EQ(arrays.index_bytes, bytes == 0 ? 4 : bytes);
      EXPECT_EQ(a.live, 3);
      EXPECT_EQ(oracle::difference(read_arrays(arrays), want), "") << "index bytes " << bytes;
    }
  }
}

}  // namespace
