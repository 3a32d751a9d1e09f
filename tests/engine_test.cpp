// The whole calls on the library's own threads: every form bit for bit
// against the oracle, cancelled from another thread, with thread starts
// and allocations refused, and the bounds of workers, parts and blocks.
// Run under ThreadSanitizer by the test script's thread step and under
// memcheck.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "graph/engine.h"
#include "graph/graph.h"
#include "graph/plan.h"
#include "graph/sparse_cuts.h"
#include "graph/whole_calls.h"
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

using namespace tarvik::testing;
using tarvik::graph::whole_call_report;

using handle = graph_ptr;
using result = sparse_ptr;

// Worker counts of the tests. Under ThreadSanitizer, whose step is for
// races, only those that run several threads (its builds run every test at
// a tenth of the speed or less; the others run them all).
#if defined(__SANITIZE_THREAD__)
constexpr std::int32_t worker_counts[] = {8};
constexpr std::int32_t cancel_worker_counts[] = {2, 8};
constexpr std::int32_t fault_worker_counts[] = {3};
#else
constexpr std::int32_t worker_counts[] = {1, 8};
constexpr std::int32_t cancel_worker_counts[] = {1, 2, 8};
constexpr std::int32_t fault_worker_counts[] = {1, 3};
#endif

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
  const std::size_t n = 600;  // two blocks of rows and more
  const auto order = static_cast<std::int32_t>(n);
  const double threshold = 0.25;
  struct sparse_case {
    std::int32_t r0, r1;
    std::int64_t top_k;
    const double *min_value;
    oracle::sparse want;
  };
#if defined(__SANITIZE_THREAD__)
  // The threads share the same handle and blocks whatever the input: one
  // kind of matrix is enough to look for races (the oracle's values of the
  // others cost most of a minute under ThreadSanitizer).
  const std::vector<matrix_kind> kinds = {matrix_kinds()[0]};
#else
  const std::vector<matrix_kind> kinds = {matrix_kinds()[0], matrix_kinds()[1], matrix_kinds()[3]};
#endif
  for (const matrix_kind &kind : kinds) {
    const std::vector<double> input = random_matrix(n, kind, 7);
    const oracle::neighbourhoods sets = oracle::from_dense(input.data(), order);
    const std::vector<double> want = oracle::dense(sets);
    // Sparse rows of whole and partial ranges through every cut.
    std::vector<sparse_case> cases;
    for (auto [r0, r1] : {std::pair{0, order}, std::pair{17, 541}, std::pair{300, 300}}) {
      for (auto [top_k, min_value] : {std::pair<std::int64_t, const double *>{-1, nullptr}, {5, nullptr},
                                      {-1, &threshold}, {3, &threshold}}) {
        oracle::cuts cuts;
        cuts.top_k = top_k;
        if (min_value != nullptr) cuts.min_value = *min_value;
        cases.push_back({r0, r1, top_k, min_value, oracle::sparse_rows(sets, r0, r1, cuts)});
      }
    }
    for (const std::int32_t workers : worker_counts) {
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
      for (const sparse_case &t : cases) {
        const tarvik_sparse_query q = query_of(t.top_k, t.min_value);
        result r;
        ASSERT_EQ(tarvik_graph_sparse(h.g, t.r0, t.r1, &q, &run, &r.s, nullptr), TARVIK_OK);
        EXPECT_EQ(oracle::difference(read_sparse(r.s), t.want), "") << t.r0 << ".." << t.r1 << " top " << t.top_k;
      }
    }
  }
}

TEST(Engine, CsrBuildsAndTheAllocatorsArraysGiveTheOraclesBits) {
  const csr c = knn_like(3000, 12, 3);
  const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data());
  const oracle::sparse want = oracle::sparse_rows(sets, 0, c.n);
  oracle::cuts top4;
  top4.top_k = 4;
  const oracle::sparse want_union = oracle::symmetric(sets, top4);
  for (const std::int32_t workers : worker_counts) {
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
      // The symmetric top k, its union written straight into the arrays.
      vector_allocator b;
      const tarvik_allocator b_alloc = b.c();
      const tarvik_run b_run = run_of(workers, nullptr, &b_alloc);
      tarvik_sparse_query sym = query_of(4, nullptr, bytes);
      sym.symmetric = 1;
      tarvik_sparse_arrays union_arrays{};
      ASSERT_EQ(tarvik_graph_sparse(h.g, 0, c.n, &sym, &b_run, nullptr, &union_arrays), TARVIK_OK);
      EXPECT_EQ(union_arrays.index_bytes, bytes == 0 ? 4 : bytes);
      EXPECT_EQ(oracle::difference(read_arrays(union_arrays), want_union), "") << "index bytes " << bytes;
    }
  }
}

// A CSR build whose every row keeps each stored entry (no diagonal, no
// repeat, no value at or below zero) keeps its rows where it read them as
// the handle's lists; any row that drops or adds one makes the parts copy
// them. Each case's handle gives the oracle's rows, and its degrees stay
// in 16 bits as long as none passes 65,535 (a star whose hub has 65,535
// or 65,536 neighbours, itself included).
TEST(EngineBuild, RowsKeptWhereReadOrCopiedGiveTheOraclesBits) {
  const auto ring = [](std::int32_t n) {
    csr c;
    c.n = n;
    for (std::int32_t p = 0; p < n; ++p) {
      for (const std::int32_t d : {-5, -3, -1, 1, 2, 7}) c.indices.push_back((p + d + n) % n);
      std::sort(c.indices.end() - 6, c.indices.end());
      c.values.insert(c.values.end(), 6, 0.5);
      c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
    }
    return c;
  };
  const auto star = [](std::int32_t n) {
    csr c;
    c.n = n;
    for (std::int32_t q = 1; q < n; ++q) c.indices.push_back(q);
    c.indptr.push_back(n - 1);
    for (std::int32_t q = 1; q < n; ++q) {
      c.indices.push_back(0);
      c.indptr.push_back(c.indptr.back() + 1);
    }
    c.values.assign(c.indices.size(), 1.0);
    return c;
  };
  struct build_case {
    const char *name;
    csr c;
    bool as_read, narrow;
  };
  std::vector<build_case> cases;
  cases.push_back({"every entry kept", ring(3000), true, true});
  cases.push_back({"one stored diagonal, last row", ring(3000), false, true});
  cases.back().c.indices.back() = 2999;
  std::sort(cases.back().c.indices.end() - 6, cases.back().c.indices.end());
  cases.push_back({"one value at zero, middle row", ring(3000), false, true});
  cases.back().c.values[1500 * 6 + 2] = 0.0;
  cases.push_back({"one repeat, first row", ring(3000), false, true});
  cases.back().c.indices[1] = cases.back().c.indices[0];
  cases.push_back({"stored non-neighbours and repeats", knn_like(3000, 12, 7), false, true});
  cases.push_back({"hub of degree 65,535", star(65535), true, true});
  cases.push_back({"hub of degree 65,536", star(65536), true, false});
  for (const build_case &k : cases) {
    SCOPED_TRACE(k.name);
    const csr &c = k.c;
    const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data());
    // Every row; of a star, the first two and the last two (each leaf's
    // row lists every vertex).
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges{{0, c.n}};
    if (c.n > 5000) ranges = {{0, 2}, {c.n - 2, c.n}};
    std::vector<oracle::sparse> want;
    for (const auto &[r0, r1] : ranges) want.push_back(oracle::sparse_rows(sets, r0, r1));
    for (const std::int32_t workers : worker_counts) {
      SCOPED_TRACE(workers);
      const tarvik_run run = run_of(workers);
      handle h;
      ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &h.g),
                TARVIK_OK);
      ASSERT_EQ(tarvik_graph_dense_counting(h.g), 0);
      EXPECT_EQ(h.g->lists_as_read, k.as_read);
      EXPECT_EQ(h.g->narrow_degree.ok(), k.narrow);
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [r0, r1] = ranges[i];
        result r;
        ASSERT_EQ(tarvik_graph_sparse(h.g, r0, r1, nullptr, &run, &r.s, nullptr), TARVIK_OK);
        EXPECT_EQ(oracle::difference(read_sparse(r.s), want[i]), "") << r0 << ".." << r1;
      }
    }
  }
}

// The in-degrees of a CSR build read by several threads: a part whose rows
// meet few columns (at most n / threads + 1) counts them in a span of its
// own, a part with a far member in the counts of its thread; both summed
// by columns give the in-degrees, the transpose and the oracle's rows. A
// ring of n = 4,096 in 8 parts read by 4 threads (two parts each, in the
// whole call's order), one row of part 5 also meeting column 0.
TEST(EngineBuild, InDegreesCountedInSpansOrPerThreadSumAlike) {
  const std::int32_t n = 4096, parts = 8;
  const std::size_t threads = 4;
  csr c;
  c.n = n;
  for (std::int32_t p = 0; p < n; ++p) {
    std::vector<std::int32_t> row;
    for (const std::int32_t d : {-9, -4, -1, 1, 3, 8}) row.push_back((p + d + n) % n);
    if (p == 2700) row.push_back(0);
    std::sort(row.begin(), row.end());
    c.indices.insert(c.indices.end(), row.begin(), row.end());
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  c.values.assign(c.indices.size(), 1.0);
  const oracle::neighbourhoods sets = oracle::from_csr(n, c.indptr.data(), c.indices.data(), c.values.data());
  tarvik_graph_builder *b = nullptr;
  ASSERT_EQ(tarvik_graph_builder_csr(n, c.indptr.data(), c.indices.data(), c.values.data(), parts, &b), TARVIK_OK);
  ASSERT_TRUE(tarvik::graph::thread_counts(*b, threads));
  ASSERT_TRUE(b->span_counts.ok());
  for (std::size_t part = 0; part < static_cast<std::size_t>(parts); ++part) {
    ASSERT_EQ(tarvik::graph::read_part(*b, part, {}, part % threads), TARVIK_OK);
  }
  for (std::size_t part = 0; part < static_cast<std::size_t>(parts); ++part) {
    // Parts 0 and 7 meet the far end of the ring; part 5's row 2700 meets 0.
    EXPECT_EQ(b->part_spanned[part], part == 0 || part == 5 || part == 7 ? 0 : 1) << part;
    ASSERT_EQ(tarvik::graph::sum_counts(*b, part), TARVIK_OK);
  }
  EXPECT_EQ(std::vector<int>(b->thread_counted.data(), b->thread_counted.data() + threads),
            (std::vector<int>{1, 1, 0, 1}));
  for (std::int32_t part = 0; part < parts; ++part) ASSERT_EQ(tarvik_graph_builder_link(b, part), TARVIK_OK);
  handle h;
  ASSERT_EQ(tarvik::graph::finish(*b, h.g), TARVIK_OK);
  tarvik_graph_builder_free(b);
  std::vector<std::int32_t> in(static_cast<std::size_t>(n), 0);
  for (const auto &row : sets) {
    for (const auto q : row) ++in[static_cast<std::size_t>(q)];
  }
  EXPECT_EQ(std::vector<std::int32_t>(h.g->in_degree.data(), h.g->in_degree.data() + n), in);
  result r;
  ASSERT_EQ(tarvik_graph_sparse(h.g, 0, n, nullptr, nullptr, &r.s, nullptr), TARVIK_OK);
  EXPECT_EQ(oracle::difference(read_sparse(r.s), oracle::sparse_rows(sets, 0, n)), "");
}

// The caller's allocator as it records what it was asked for, refusing the
// call `refuse_at` (from 0).
struct recording_allocator : vector_allocator {
  std::vector<std::int64_t> counts;  // per call
  static void *alloc(void *user, std::int32_t array, std::int64_t count, std::int32_t bytes) {
    static_cast<recording_allocator *>(user)->counts.push_back(count);
    return vector_allocator::alloc(user, array, count, bytes);
  }
  tarvik_allocator c() { return {alloc, release, this}; }
};

// Rows written once at their place: in the library's result, in the
// caller's arrays asked for at the entries' bound before any row is
// counted (allocate_bound), or copied into them once the sizes are known;
// every cut, range and width against the rows as one result, and the
// report says which way the rows went.
TEST(Engine, RowsPlacedInTheLibrarysOrTheCallersArraysAreThoseOfOneResult) {
  const double threshold = 0.25;
  struct form {
    std::int64_t top_k;
    const double *min_value;
    bool edges_only;
  };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // For races and bad accesses: the three ways rows reach the writer (in
  // place, selected, own edges), one range, on blocks of a few hundred rows
  // (the sanitizers' builds run it at a tenth of the speed or less).
  const csr c = knn_like(6000, 8, 3);
  const form forms[] = {{-1, nullptr, false}, {5, nullptr, false}, {3, &threshold, true}};
  const std::pair<std::int32_t, std::int32_t> ranges[] = {{1234, 5901}};
  const std::int32_t widths[] = {0, 8};
#else
  // Blocks of more than 4,096 rows on one worker, so that rows move to
  // their place while their block goes on; on 8, blocks that start before
  // their place is known.
  const csr c = knn_like(20000, 8, 3);
  const form forms[] = {{-1, nullptr, false}, {5, nullptr, false}, {-1, &threshold, false},
                        {3, &threshold, true}, {0, nullptr, false}, {-1, nullptr, true}};
  const std::pair<std::int32_t, std::int32_t> ranges[] = {{0, c.n}, {1234, 19001}};
  const std::int32_t widths[] = {0, 4, 8};
#endif
  // What the rows are, as one result of their own (the oracle's bits, as
  // the tests of the queries show): the oracle itself takes too long here.
  std::vector<oracle::sparse> wants;
  {
    handle h;
    ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &h.g), TARVIK_OK);
    for (const form &f : forms) {
      for (auto [r0, r1] : ranges) {
        tarvik::graph::row_cuts cuts;
        cuts.top_k = f.top_k;
        cuts.min_value = f.min_value;
        cuts.edges_only = f.edges_only;
        result r;
        ASSERT_EQ(tarvik::graph::sparse_rows(*h.g, r0, r1, cuts, r.s), TARVIK_OK);
        wants.push_back(read_sparse(r.s));
      }
    }
  }
  for (const std::int32_t workers : worker_counts) {
    tarvik::graph::run_settings settings;
    const tarvik_run run = run_of(workers);
    ASSERT_EQ(tarvik::graph::read_run(&run, settings), TARVIK_OK);
    handle h;
    ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &h.g), TARVIK_OK);
    const oracle::sparse *want_of = wants.data();
    for (const form &f : forms) {
      for (auto [r0, r1] : ranges) {
        const oracle::sparse &want = *want_of++;
        SCOPED_TRACE("workers " + std::to_string(workers) + " rows " + std::to_string(r0) + ".." +
                     std::to_string(r1) + " top " + std::to_string(f.top_k) + (f.min_value ? " threshold" : "") +
                     (f.edges_only ? " own edges" : ""));
        tarvik::graph::sparse_query_settings q;
        q.top_k = f.top_k;
        q.min_value = f.min_value;
        q.edges_only = f.edges_only;
        whole_call_report report;
        result r;
        ASSERT_EQ(tarvik::graph::sparse_range(*h.g, r0, r1, q, settings, &r.s, nullptr, &report), TARVIK_OK);
        EXPECT_TRUE(report.placed);
        EXPECT_EQ(oracle::difference(read_sparse(r.s), want), "");
        for (const bool at_bound : {false, true}) {
          for (const std::int32_t bytes : widths) {
            recording_allocator a;
            const tarvik_allocator alloc = a.c();
            tarvik::graph::run_settings with = settings;
            with.allocator = &alloc;
            q.index_bytes = bytes;
            q.allocate_bound = at_bound;
            tarvik_sparse_arrays arrays{};
            ASSERT_EQ(tarvik::graph::sparse_range(*h.g, r0, r1, q, with, nullptr, &arrays, &report), TARVIK_OK);
            EXPECT_TRUE(report.placed);
            EXPECT_EQ(report.at_bound, at_bound);
            EXPECT_EQ(arrays.index_bytes, bytes == 0 ? 4 : bytes);
            EXPECT_EQ(a.live, 3);
            ASSERT_EQ(a.counts.size(), 3u);
            EXPECT_EQ(a.counts[0], r1 - r0 + 1);
            EXPECT_EQ(a.counts[1], a.counts[2]);
            // At the bound the room may pass the entries; else it is theirs.
            EXPECT_EQ(at_bound ? a.counts[1] >= arrays.entries : a.counts[1] == arrays.entries, true)
                << a.counts[1] << " asked for " << arrays.entries;
            EXPECT_EQ(oracle::difference(read_arrays(arrays), want), "") << "index bytes " << bytes;
          }
        }
      }
    }
  }
}

// Worker 0 held at its first look inside a block (its second look: the
// first is the engine's, before the block) until another has finished a
// block, so that the blocks after its block start before their place is
// known: they are written in their room
// (and moved down to their place at the end where it lies below), or,
// once the finished blocks show rooms less than half full, spilled into
// results of their own and moved from there.
std::atomic<int> worker0_looks{0}, others_done{0};
void hold_worker0_in_its_first_block(std::size_t worker) noexcept {
  if (worker != 0 || worker0_looks.fetch_add(1) != 1) return;
  // Until another worker has finished a block (or 10 s, should no other
  // thread run), whatever the machine's load.
  for (int i = 0; i < 10000 && others_done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void count_others_done(std::size_t worker) noexcept {
  if (worker != 0) others_done.fetch_add(1);
}
// The same, and the caller's flag raised once `raise_after` blocks of the
// call (its rows' blocks, then its moves' pieces) have finished.
std::atomic<int> all_done{0};
int raise_after = 0;
std::int32_t *raise_flag = nullptr;
void count_done_and_raise(std::size_t worker) noexcept {
  count_others_done(worker);
  if (all_done.fetch_add(1) + 1 == raise_after) std::atomic_ref<std::int32_t>(*raise_flag).store(1);
}

TEST(Engine, BlocksThatStartBeforeTheirPlaceIsKnownGoToTheirRoomOrASpillThenToTheirPlace) {
  const csr c = knn_like(20000, 8, 5);
  handle h;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &h.g), TARVIK_OK);
  const double threshold = 0.2;
  tarvik::graph::run_settings settings;
  const tarvik_run run = run_of(8);
  ASSERT_EQ(tarvik::graph::read_run(&run, settings), TARVIK_OK);
  struct form {
    std::int64_t top_k;
    const double *min_value;
    bool moves, spills;  // expected
  };
  // Every row has more than 4 candidates: rooms of top 4 are exact, and
  // every block lies at its place wherever it was written. The full
  // result's rows have candidates that repeat, so that a room holds more
  // than its block's rows, but not twice as many. A threshold leaves rooms
  // mostly empty.
  for (const form &f :
       {form{4, nullptr, false, false}, form{-1, nullptr, true, false}, form{4, &threshold, true, true}}) {
    SCOPED_TRACE("top " + std::to_string(f.top_k) + (f.min_value != nullptr ? " with a threshold" : ""));
    tarvik::graph::row_cuts cuts;
    cuts.top_k = f.top_k;
    cuts.min_value = f.min_value;
    result one;
    ASSERT_EQ(tarvik::graph::sparse_rows(*h.g, 0, c.n, cuts, one.s), TARVIK_OK);
    const oracle::sparse want = read_sparse(one.s);
    tarvik::graph::sparse_query_settings q;
    q.top_k = f.top_k;
    q.min_value = f.min_value;
    for (const auto &[at_bound, index_bytes] : {std::pair{false, 0}, {true, 0}, {true, 8}}) {
      SCOPED_TRACE((at_bound ? "at the bound, index bytes " : "the library's result, index bytes ") +
                   std::to_string(index_bytes));
      q.allocate_bound = at_bound;
      q.index_bytes = index_bytes;
      vector_allocator a;
      const tarvik_allocator alloc = a.c();
      tarvik::graph::run_settings with = settings;
      with.allocator = at_bound ? &alloc : nullptr;
      whole_call_report report;
      result r;
      tarvik_sparse_arrays arrays{};
      worker0_looks.store(0);
      others_done.store(0);
      tarvik::graph::set_look_hook(hold_worker0_in_its_first_block);
      tarvik::graph::set_block_done_hook(count_others_done);
      const tarvik_status s = tarvik::graph::sparse_range(*h.g, 0, c.n, q, with, &r.s, &arrays, &report);
      tarvik::graph::set_look_hook(nullptr);
      tarvik::graph::set_block_done_hook(nullptr);
      ASSERT_EQ(s, TARVIK_OK);
      EXPECT_TRUE(report.placed);
      EXPECT_EQ(report.moved > 0, f.moves) << report.moved;
      EXPECT_EQ(report.spilled > 0, f.spills) << report.spilled;
      if (at_bound) {
        EXPECT_EQ(arrays.index_bytes, index_bytes == 0 ? 4 : index_bytes);
      }
      EXPECT_EQ(oracle::difference(at_bound ? read_arrays(arrays) : read_sparse(r.s), want), "");
      if (!f.moves) continue;
      // Stopped once the first piece of the moves has moved: the rest are
      // left, nothing waits for them in vain, and nothing is kept.
      std::int32_t flag = 0;
      tarvik::graph::run_settings stopped = with;
      stopped.cancel = &flag;
      vector_allocator b;
      const tarvik_allocator b_alloc = b.c();
      stopped.allocator = at_bound ? &b_alloc : nullptr;
      const std::int64_t live = live_blocks();
      result none;
      tarvik_sparse_arrays no_arrays{};
      worker0_looks.store(0);
      others_done.store(0);
      all_done.store(0);
      raise_after = static_cast<int>(report.blocks) + 1;
      raise_flag = &flag;
      tarvik::graph::set_look_hook(hold_worker0_in_its_first_block);
      tarvik::graph::set_block_done_hook(count_done_and_raise);
      const tarvik_status cancelled = tarvik::graph::sparse_range(*h.g, 0, c.n, q, stopped, &none.s, &no_arrays);
      tarvik::graph::set_look_hook(nullptr);
      tarvik::graph::set_block_done_hook(nullptr);
      EXPECT_EQ(cancelled, TARVIK_CANCELLED);
      EXPECT_EQ(none.s, nullptr);
      EXPECT_EQ(b.live, 0) << "the caller's arrays kept";
      EXPECT_EQ(live_blocks(), live) << "blocks left allocated";
    }
  }
}

// Every worker runs in the environment the run names, whatever the
// threads' own: each rounding mode and subnormal setting, against the
// oracle computed in that environment.
TEST(Engine, EveryWorkerRunsInTheRunsEnvironment) {
  const std::size_t n = 600;
  const auto order = static_cast<std::int32_t>(n);
  const std::vector<double> input = random_matrix(n, matrix_kinds()[1], 17);
  const csr c = knn_like(2000, 10, 6);
  std::vector<fp_environment> environments = all_environments();
#if defined(__SANITIZE_THREAD__)
  environments.resize(2);  // for races, two are as good as all
#endif
  for (const fp_environment &e : environments) {
    SCOPED_TRACE(describe(e));
    std::vector<double> want_matrix;
    oracle::sparse want_sparse;
    tarvik_fp_env env{};
    {
      scoped_environment in(e);
      want_matrix = oracle::dense(oracle::from_dense(input.data(), order));
      want_sparse = oracle::sparse_rows(oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data()), 0, c.n);
      ASSERT_EQ(tarvik_fp_env_capture(&env), TARVIK_OK);
    }
    tarvik_run run = run_of(8);
    run.env = &env;
    handle d, h;
    std::vector<double> m = input;
    ASSERT_EQ(tarvik_graph_build_dense(m.data(), order, &run, &d.g), TARVIK_OK);
    ASSERT_EQ(tarvik_graph_matrix(d.g, m.data(), TARVIK_BUFFER_SOURCE, &run), TARVIK_OK);
    EXPECT_EQ(oracle::difference(m, want_matrix), "");
    ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &h.g), TARVIK_OK);
    result r;
    ASSERT_EQ(tarvik_graph_sparse(h.g, 0, c.n, nullptr, &run, &r.s, nullptr), TARVIK_OK);
    EXPECT_EQ(oracle::difference(read_sparse(r.s), want_sparse), "");
  }
}

// ---- The planner's report --------------------------------------------------

// The export and a handle ask the planner the same question and get the
// same answer: the way of counting for each kind of graph, why, and the
// split of the whole calls.
TEST(EnginePlan, TheExportAndTheHandleChooseAlikeAndSayWhy) {
  using tarvik::plan::counting;
  using tarvik::plan::reason;
  const tarvik::kernels::isa_descriptor &isa = tarvik::kernels::best_isa();
  struct row {
    matrix_kind kind;
    std::size_t n;
    counting way;
  } table[] = {
      {{"very sparse", 0.002, true, false}, 1500, counting::lists},
      {{"sparse", 0.01, false, true}, 800, counting::lists},
      {{"half dense", 0.5, true, false}, 600, counting::bit_rows},
      {{"dense", 0.9, false, true}, 300, counting::bit_rows},
  };
  for (const row &t : table) {
    SCOPED_TRACE(t.kind.name);
    const auto order = static_cast<std::int32_t>(t.n);
    std::vector<double> m = random_matrix(t.n, t.kind, 5);
    handle h;
    whole_call_report report;
    tarvik::graph::run_settings settings;
    const tarvik_run run = run_of(4);
    ASSERT_EQ(tarvik::graph::read_run(&run, settings), TARVIK_OK);
    ASSERT_EQ(tarvik::graph::build_dense(m.data(), t.n, settings, h.g, &report), TARVIK_OK);
    const tarvik::plan::choice &handle_choice = h.g->plan;
    EXPECT_EQ(handle_choice.way, t.way);
    EXPECT_EQ(tarvik_graph_dense_counting(h.g), t.way == counting::bit_rows);
    EXPECT_TRUE(handle_choice.why == reason::cost || handle_choice.why == reason::members);
    if (handle_choice.why == reason::cost) {
      EXPECT_EQ(handle_choice.dense_ns < handle_choice.sparse_ns, t.way == counting::bit_rows);
    }
    EXPECT_EQ(report.parts, (t.n + 63) / 64);  // a dense build: one part per 64 rows, each a block
    EXPECT_EQ(report.blocks, report.parts);
    tarvik::kernels::similarity_path path;
    tarvik::kernels::shared_neighbour_similarity(m.data(), order, isa, tarvik::kernels::strategy::automatic, &path);
    EXPECT_EQ(path.choice.way, t.way);
    EXPECT_EQ(path.ran == tarvik::kernels::strategy::dense, t.way == counting::bit_rows);
    EXPECT_EQ(path.choice.dense_ns, handle_choice.dense_ns);
  }
  // A kNN graph from CSR: lists, and the builder's parts are the call's
  // blocks; forced ways say so.
  const csr c = knn_like(20000, 15, 2);
  handle h;
  tarvik::graph::run_settings settings;
  const tarvik_run run = run_of(8);
  ASSERT_EQ(tarvik::graph::read_run(&run, settings), TARVIK_OK);
  whole_call_report report;
  ASSERT_EQ(tarvik::graph::build_csr(static_cast<std::size_t>(c.n), c.indptr.data(), c.indices.data(),
                                     c.values.data(), settings, h.g, &report),
            TARVIK_OK);
  EXPECT_EQ(h.g->plan.way, counting::lists);
  EXPECT_EQ(report.parts, 16u);  // two per worker
  EXPECT_EQ(report.blocks, 16u);
  result r;
  ASSERT_EQ(tarvik::graph::sparse_range(*h.g, 0, static_cast<std::size_t>(c.n), {}, settings, &r.s, nullptr, &report),
            TARVIK_OK);
  EXPECT_EQ(report.blocks, 32u);
  EXPECT_EQ(report.threads, 8u);
  for (const auto how : {tarvik::kernels::strategy::dense, tarvik::kernels::strategy::sparse}) {
    tarvik_graph_builder *b = nullptr;
    const csr small = knn_like(2000, 15, 2);
    ASSERT_EQ(tarvik_graph_builder_csr(small.n, small.indptr.data(), small.indices.data(), nullptr, 1, &b), TARVIK_OK);
    ASSERT_EQ(tarvik_graph_builder_read(b, 0, nullptr), TARVIK_OK);
    tarvik_graph *g = nullptr;
    ASSERT_EQ(tarvik::graph::finish(*b, g, how), TARVIK_OK);
    EXPECT_EQ(g->plan.why, reason::forced);
    EXPECT_EQ(g->plan.way, how == tarvik::kernels::strategy::dense ? counting::bit_rows : counting::lists);
    tarvik_graph_free(g);
    tarvik_graph_builder_free(b);
  }
}

// ---- Cancel ---------------------------------------------------------------

// The three whole calls on one input, each with the given run; statuses.
struct calls {
  const csr &c;
  const std::vector<double> &dense;
  std::int32_t dense_n;
  tarvik_graph *sparse_handle;  // built from c
  tarvik_graph *dense_handle;   // built from dense
  tarvik_status build(const tarvik_run &run) const {
    handle h;
    return tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &h.g);
  }
  tarvik_status build_dense(const tarvik_run &run) const {
    handle h;
    return tarvik_graph_build_dense(dense.data(), dense_n, &run, &h.g);
  }
  tarvik_status matrix(const tarvik_run &run, std::vector<double> &m) const {
    return tarvik_graph_matrix(dense_handle, m.data(), TARVIK_BUFFER_ANY, &run);
  }
  tarvik_status sparse(const tarvik_run &run, result &r) const {
    return tarvik_graph_sparse(sparse_handle, 0, c.n, nullptr, &run, &r.s, nullptr);
  }
};

// Called on each worker after each block: tells the test's setter that the
// call is under way, and holds the worker there until the flag is set, so
// that the call cannot finish first (it has more blocks than threads).
std::atomic<int> block_done{0}, flag_set{0};
void hold_after_block(std::size_t) noexcept {
  block_done.store(1);
  while (flag_set.load() == 0) std::this_thread::yield();
}

TEST(EngineCancel, AFlagSetFromAnotherThreadStopsEveryCallAndTheHandleStillAnswers) {
  const csr c = knn_like(60000, 15, 5);
  const std::int32_t dn = 3000;
  const std::vector<double> dense = random_matrix(static_cast<std::size_t>(dn), matrix_kinds()[1], 9);
  handle sh, dh;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &sh.g), TARVIK_OK);
  ASSERT_EQ(tarvik_graph_from_dense(dense.data(), dn, &dh.g), TARVIK_OK);
  const calls call{c, dense, dn, sh.g, dh.g};
  // What the calls give uncancelled, through the parts-level calls.
  result want_sparse;
  ASSERT_EQ(tarvik_graph_sparse_rows(sh.g, 0, c.n, -1, nullptr, nullptr, &want_sparse.s), TARVIK_OK);
  std::vector<double> want_matrix(static_cast<std::size_t>(dn) * dn);
  ASSERT_EQ(tarvik_graph_write_matrix(dh.g, want_matrix.data(), 0, 1, nullptr), TARVIK_OK);
  std::vector<double> m(want_matrix.size());

  for (const std::int32_t workers : cancel_worker_counts) {
    for (int which = 0; which < 4; ++which) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " call " + std::to_string(which));
      std::int32_t flag = 0;
      const tarvik_run run = run_of(workers, &flag);
      const std::int64_t live = live_blocks();
      block_done.store(0);
      flag_set.store(0);
      tarvik::graph::set_block_done_hook(hold_after_block);
      std::thread setter([&] {
        while (block_done.load() == 0) std::this_thread::yield();
        std::atomic_ref<std::int32_t>(flag).store(1);
        flag_set.store(1);
      });
      tarvik_status s;
      {
        result r;
        s = which == 0   ? call.build(run)
            : which == 1 ? call.build_dense(run)
            : which == 2 ? call.matrix(run, m)
                         : call.sparse(run, r);
        EXPECT_EQ(r.s, nullptr);
      }
      setter.join();
      tarvik::graph::set_block_done_hook(nullptr);
      EXPECT_EQ(s, TARVIK_CANCELLED);
      EXPECT_EQ(live_blocks(), live) << "blocks left allocated";
      // And set at a moment of the other thread's choosing, inside a block
      // as often as not: stopped, or (rarely) finished first.
      flag = 0;
      std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::atomic_ref<std::int32_t>(flag).store(1);
      });
      {
        result r;
        s = which == 0   ? call.build(run)
            : which == 1 ? call.build_dense(run)
            : which == 2 ? call.matrix(run, m)
                         : call.sparse(run, r);
        EXPECT_TRUE(s == TARVIK_CANCELLED || s == TARVIK_OK) << s;
        EXPECT_EQ(r.s == nullptr, s != TARVIK_OK || which != 3);
      }
      late.join();
      EXPECT_EQ(live_blocks(), live) << "blocks left allocated";
    }
    // A flag set before the call stops it before any work.
    const std::int32_t set = 1;
    const tarvik_run run = run_of(workers, &set);
    result r;
    EXPECT_EQ(call.build(run), TARVIK_CANCELLED);
    EXPECT_EQ(call.matrix(run, m), TARVIK_CANCELLED);
    EXPECT_EQ(call.sparse(run, r), TARVIK_CANCELLED);
    EXPECT_EQ(r.s, nullptr);
  }
  // The same handles, asked again, uncancelled.
  const std::int32_t clear = 0;
  const tarvik_run run = run_of(8, &clear);
  result r;
  ASSERT_EQ(call.sparse(run, r), TARVIK_OK);
  EXPECT_EQ(oracle::difference(read_sparse(r.s), read_sparse(want_sparse.s)), "");
  ASSERT_EQ(call.matrix(run, m), TARVIK_OK);
  EXPECT_EQ(oracle::difference(m, want_matrix), "");
}

// An allocator that raises the caller's flag as it gives the last of the
// three arrays: the rows are counted, and only their copy into the
// caller's arrays is left.
struct raising_allocator {
  vector_allocator arrays;
  std::int32_t flag = 0;
  static void *alloc(void *user, std::int32_t array, std::int64_t count, std::int32_t bytes) {
    auto &a = *static_cast<raising_allocator *>(user);
    void *given = vector_allocator::alloc(&a.arrays, array, count, bytes);
    if (a.arrays.calls == 3) std::atomic_ref<std::int32_t>(a.flag).store(1);
    return given;
  }
  static void release(void *user, std::int32_t array, void *p) {
    vector_allocator::release(&static_cast<raising_allocator *>(user)->arrays, array, p);
  }
};

TEST(EngineCancel, AFlagRaisedBeforeTheCopyIntoTheCallersArraysStopsIt) {
  const csr c = knn_like(20000, 8, 5);
  const std::int32_t dn = 600;
  const std::vector<double> dense = random_matrix(static_cast<std::size_t>(dn), matrix_kinds()[1], 9);
  handle sh, dh;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &sh.g), TARVIK_OK);
  ASSERT_EQ(tarvik_graph_from_dense(dense.data(), dn, &dh.g), TARVIK_OK);
  // The library's own rows then copied (lists, no bound asked for), and
  // blocks of a dense handle joined into the arrays.
  for (const auto &[g, n] : {std::pair{sh.g, c.n}, std::pair{dh.g, dn}}) {
    SCOPED_TRACE(g == sh.g ? "copied" : "joined");
    raising_allocator a;
    const tarvik_allocator alloc{raising_allocator::alloc, raising_allocator::release, &a};
    const tarvik_run run = run_of(8, &a.flag, &alloc);
    const tarvik_sparse_query q = query_of(-1, nullptr);
    const std::int64_t live = live_blocks();
    tarvik_sparse_arrays arrays{};
    EXPECT_EQ(tarvik_graph_sparse(g, 0, n, &q, &run, nullptr, &arrays), TARVIK_CANCELLED);
    EXPECT_EQ(a.arrays.calls, 3);
    EXPECT_EQ(a.arrays.live, 0) << "the caller's arrays kept";
    EXPECT_EQ(live_blocks(), live) << "blocks left allocated";
  }
}

// At each look at the flags: worker 0 raises the caller's flag at its
// fourth (after the engine's look before a block, the block's before its
// piece and the piece's before its first tile), and every other worker
// waits at its first look until then, so that worker 0 alone writes.
std::int32_t *raise_at = nullptr;
std::atomic<int> looks{0};
void raise_at_fourth_look(std::size_t worker) noexcept {
  std::atomic_ref<std::int32_t> flag(*raise_at);
  if (worker == 0) {
    if (looks.fetch_add(1) + 1 == 4) flag.store(1);
    return;
  }
  while (flag.load() == 0) std::this_thread::yield();
}

TEST(EngineCancel, AWholeMatrixOfBitRowsStopsWithinATileOfTheFlag) {
  // Pieces of several tiles: four runs of tiles per row block by row
  // pairs (about 4 tiles each here), a row block by column sums (32 tiles
  // in the first); the flag raised inside the first piece leaves one tile
  // and its mirror written, where a look between pieces alone would have
  // let two pieces through.
  const std::int32_t n = 2048;
  const auto size = static_cast<std::size_t>(n);
  const std::vector<double> input = random_matrix(size, matrix_kinds()[4], 12);
  const std::vector<tarvik::kernels::isa_descriptor> by_pairs = priced_for_row_pairs(),
                                                     by_columns = priced_for_column_sums();
  const std::size_t tile = 64 * 64;
  for (const bool columns : {false, true}) {
    tarvik_graph_builder *b = nullptr;
    ASSERT_EQ(tarvik_graph_builder_dense(input.data(), n, 2, &b), TARVIK_OK);
    b->isa = columns ? &by_columns.front() : &by_pairs.front();
    for (std::int32_t i = 0; i < 2; ++i) ASSERT_EQ(tarvik_graph_builder_read(b, i, nullptr), TARVIK_OK);
    for (std::int32_t i = 0; i < 2; ++i) ASSERT_EQ(tarvik_graph_builder_link(b, i), TARVIK_OK);
    handle h;
    ASSERT_EQ(tarvik::graph::finish(*b, h.g), TARVIK_OK);
    tarvik_graph_builder_free(b);
    ASSERT_EQ(tarvik_graph_dense_counting(h.g), 1);
    ASSERT_EQ(h.g->slab.ok(), columns);
    for (const std::int32_t workers : cancel_worker_counts) {
      SCOPED_TRACE(std::string(columns ? "column sums" : "row pairs") + ", workers " + std::to_string(workers));
      std::vector<double> m(size * size, std::nan(""));
      std::int32_t flag = 0;
      raise_at = &flag;
      looks.store(0);
      tarvik::graph::set_look_hook(raise_at_fourth_look);
      const tarvik_run run = run_of(workers, &flag);
      const tarvik_status s = tarvik_graph_matrix(h.g, m.data(), TARVIK_BUFFER_ANY, &run);
      tarvik::graph::set_look_hook(nullptr);
      EXPECT_EQ(s, TARVIK_CANCELLED);
      std::size_t written = 0;
      for (const double v : m) written += !std::isnan(v);
      EXPECT_GT(written, 0u);
      EXPECT_LE(written, 2 * tile) << "entries written after the flag was raised";
    }
  }
}

// ---- Threads refused, allocations refused ----------------------------------

std::atomic<std::size_t> refuse_from{0};
bool refuse_thread(std::size_t thread) noexcept { return thread < refuse_from.load(); }

TEST(EngineFaults, AThreadStartRefusedAtEachPointLeavesTheWorkToTheOthers) {
  const csr c = knn_like(4000, 10, 8);  // blocks for 8 threads: 15 of 256 rows and more
  const std::int32_t dn = 600;
  const std::vector<double> dense = random_matrix(static_cast<std::size_t>(dn), matrix_kinds()[3], 2);
  const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data());
  const oracle::sparse want_sparse = oracle::sparse_rows(sets, 0, c.n);
  const std::vector<double> want_matrix = oracle::dense(oracle::from_dense(dense.data(), dn));
  tarvik::graph::run_settings settings;
  const tarvik_run run = run_of(8);
  ASSERT_EQ(tarvik::graph::read_run(&run, settings), TARVIK_OK);
  tarvik::graph::set_thread_start_filter(refuse_thread);
  for (std::size_t first_refused = 1; first_refused <= 8; ++first_refused) {
    SCOPED_TRACE("threads started before the refusal: " + std::to_string(first_refused - 1));
    refuse_from.store(first_refused);
    whole_call_report report;
    handle h;
    ASSERT_EQ(tarvik::graph::build_csr(static_cast<std::size_t>(c.n), c.indptr.data(), c.indices.data(),
                                       c.values.data(), settings, h.g, &report),
              TARVIK_OK);
    EXPECT_EQ(report.threads, std::min(first_refused, report.blocks));
    result r;
    ASSERT_EQ(tarvik::graph::sparse_range(*h.g, 0, static_cast<std::size_t>(c.n), {}, settings, &r.s, nullptr, &report),
              TARVIK_OK);
    EXPECT_EQ(report.threads, std::min(first_refused, report.blocks));
    EXPECT_EQ(oracle::difference(read_sparse(r.s), want_sparse), "");
    handle d;
    ASSERT_EQ(tarvik::graph::build_dense(dense.data(), static_cast<std::size_t>(dn), settings, d.g), TARVIK_OK);
    std::vector<double> m(want_matrix.size(), -1.0);
    ASSERT_EQ(tarvik::graph::whole_matrix(*d.g, m.data(), TARVIK_BUFFER_ANY, settings, &report), TARVIK_OK);
    EXPECT_EQ(report.threads, std::min(first_refused, report.blocks));
    EXPECT_EQ(oracle::difference(m, want_matrix), "");
  }
  tarvik::graph::set_thread_start_filter(nullptr);
}

// Every allocation of `call` (which returns a status and frees what it
// made) refused in turn: TARVIK_OUT_OF_MEMORY or the right result, and
// nothing left allocated either way.
template <class Call>
void refuse_each_allocation(const char *name, Call call) {
  const std::int64_t before = allocations();
  ASSERT_EQ(call(), TARVIK_OK) << name;
  const std::int64_t made = allocations() - before;
  for (std::int64_t k = 0; k < made; ++k) {
    const std::int64_t live = live_blocks();
    tarvik_status s;
    {
      refuse_next_allocation refuse(k);
      s = call();
    }
    EXPECT_TRUE(s == TARVIK_OUT_OF_MEMORY || s == TARVIK_OK) << name << ", allocation " << k << ": " << s;
    EXPECT_EQ(live_blocks(), live) << name << ", allocation " << k;
  }
}

TEST(EngineFaults, EveryAllocationRefusedInTurnGivesACleanStatus) {
  const csr c = knn_like(3000, 9, 4);
  const std::int32_t dn = 300;
  const std::vector<double> dense = random_matrix(static_cast<std::size_t>(dn), matrix_kinds()[1], 3);
  const oracle::sparse want_sparse =
      oracle::sparse_rows(oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data()), 0, c.n);
  const std::vector<double> want_matrix = oracle::dense(oracle::from_dense(dense.data(), dn));
  handle sh, dh;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &sh.g), TARVIK_OK);
  ASSERT_EQ(tarvik_graph_from_dense(dense.data(), dn, &dh.g), TARVIK_OK);
  for (const std::int32_t workers : fault_worker_counts) {
    SCOPED_TRACE(workers);
    const tarvik_run run = run_of(workers);
    refuse_each_allocation("build csr", [&] {
      handle h;
      return tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &h.g);
    });
    refuse_each_allocation("build dense", [&] {
      handle h;
      return tarvik_graph_build_dense(dense.data(), dn, &run, &h.g);
    });
    refuse_each_allocation("matrix", [&] {
      std::vector<double> m(want_matrix.size(), -1.0);
      const tarvik_status s = tarvik_graph_matrix(dh.g, m.data(), TARVIK_BUFFER_ANY, &run);
      if (s == TARVIK_OK) {
        EXPECT_EQ(oracle::difference(m, want_matrix), "");
      }
      return s;
    });
    refuse_each_allocation("sparse", [&] {
      result r;
      const tarvik_status s = tarvik_graph_sparse(sh.g, 0, c.n, nullptr, &run, &r.s, nullptr);
      if (s == TARVIK_OK) {
        EXPECT_EQ(oracle::difference(read_sparse(r.s), want_sparse), "");
      }
      return s;
    });
#if defined(__SANITIZE_THREAD__)
    // For races, the arrays at the bound (the allocations at their sizes
    // are the library's result's, refused above, and one copy).
    const bool bound_forms[] = {true};
#else
    const bool bound_forms[] = {false, true};
#endif
    for (const bool at_bound : bound_forms) {
      refuse_each_allocation(at_bound ? "sparse, arrays at the bound" : "sparse, arrays at their size", [&] {
        vector_allocator a;
        const tarvik_allocator alloc = a.c();
        const tarvik_run with = run_of(workers, nullptr, &alloc);
        tarvik_sparse_query q = query_of(-1, nullptr);
        q.allocate_bound = at_bound;
        tarvik_sparse_arrays arrays{};
        const tarvik_status s = tarvik_graph_sparse(sh.g, 0, c.n, &q, &with, nullptr, &arrays);
        EXPECT_EQ(a.live, s == TARVIK_OK ? 3 : 0);
        if (s == TARVIK_OK) {
          EXPECT_EQ(oracle::difference(read_arrays(arrays), want_sparse), "");
        }
        return s;
      });
    }
    // Arrays at the bound: one of them refused (the others given back),
    // then all asked for again at their sizes; or none refused, and asked
    // for once.
    for (int refused = 0; refused <= 3; ++refused) {
      SCOPED_TRACE("call refused " + std::to_string(refused));
      recording_allocator a;
      a.refuse_at = refused;
      const tarvik_allocator alloc = a.c();
      const tarvik_run with = run_of(workers, nullptr, &alloc);
      tarvik_sparse_query q = query_of(-1, nullptr);
      q.allocate_bound = 1;
      tarvik_sparse_arrays arrays{};
      ASSERT_EQ(tarvik_graph_sparse(sh.g, 0, c.n, &q, &with, nullptr, &arrays), TARVIK_OK);
      EXPECT_EQ(oracle::difference(read_arrays(arrays), want_sparse), "");
      EXPECT_EQ(a.live, 3);
      ASSERT_EQ(a.counts.size(), refused < 3 ? static_cast<std::size_t>(refused + 4) : 3u);
      if (refused < 3) {
        EXPECT_EQ(a.counts.back(), arrays.entries);
      }
    }
    // Arrays at the bound of a call cancelled before any row: given back.
    {
      vector_allocator a;
      const tarvik_allocator alloc = a.c();
      const std::int32_t set = 1;
      const tarvik_run with = run_of(workers, &set, &alloc);
      tarvik_sparse_query q = query_of(-1, nullptr);
      q.allocate_bound = 1;
      tarvik_sparse_arrays arrays{};
      const std::int64_t live = live_blocks();
      EXPECT_EQ(tarvik_graph_sparse(sh.g, 0, c.n, &q, &with, nullptr, &arrays), TARVIK_CANCELLED);
      EXPECT_EQ(a.live, 0);
      EXPECT_EQ(live_blocks(), live);
    }
    // The caller's allocator refusing each of its three arrays.
    for (int refused = 0; refused < 3; ++refused) {
      vector_allocator a;
      a.refuse_at = refused;
      const tarvik_allocator alloc = a.c();
      const tarvik_run with = run_of(workers, nullptr, &alloc);
      tarvik_sparse_arrays arrays{};
      const std::int64_t live = live_blocks();
      EXPECT_EQ(tarvik_graph_sparse(sh.g, 0, c.n, nullptr, &with, nullptr, &arrays), TARVIK_OUT_OF_MEMORY);
      EXPECT_EQ(a.live, 0) << "array " << refused;
      EXPECT_EQ(live_blocks(), live);
    }
  }
}

// ---- Bounds and arguments --------------------------------------------------

TEST(EngineBounds, WorkersBlocksAndParts) {
  const csr c = knn_like(2000, 6, 1);
  handle h;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &h.g), TARVIK_OK);
  // Workers: 0 (every core) and 1 .. 1024; nothing else.
  for (const std::int32_t workers : {-1, 1025, INT32_MIN, INT32_MAX}) {
    const tarvik_run run = run_of(workers);
    result r;
    EXPECT_EQ(tarvik_graph_sparse(h.g, 0, c.n, nullptr, &run, &r.s, nullptr), TARVIK_BAD_ARGUMENT) << workers;
    handle b;
    EXPECT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), &run, &b.g),
              TARVIK_BAD_ARGUMENT);
  }
  for (const std::int32_t workers : {0, 1, 1024}) {
    const tarvik_run run = run_of(workers);
    result r;
    EXPECT_EQ(tarvik_graph_sparse(h.g, 0, c.n, nullptr, &run, &r.s, nullptr), TARVIK_OK) << workers;
  }
  // A run of an older, shorter struct takes the defaults past its size; a
  // size short of the first fields is refused.
  tarvik_run run = run_of(3);
  run.size = offsetof(tarvik_run, env);
  run.env = reinterpret_cast<const tarvik_fp_env *>(1);  // past the size: never read
  result r;
  EXPECT_EQ(tarvik_graph_sparse(h.g, 0, c.n, nullptr, &run, &r.s, nullptr), TARVIK_OK);
  run.size = 4;
  EXPECT_EQ(tarvik_graph_sparse(h.g, 0, c.n, nullptr, &run, &r.s, nullptr), TARVIK_BAD_ARGUMENT);

  // Blocks: at most 4 per worker, each of at least 256 rows where there
  // are that many, and at most as many threads as blocks.
  using tarvik::plan::block_count;
  const struct {
    std::size_t rows, workers, blocks;
  } table[] = {{0, 8, 1}, {255, 8, 1}, {511, 8, 1}, {512, 8, 2}, {100000, 8, 32}, {100000, 1, 4},
               {1u << 30, 1024, 4096}, {2000, 1024, 7}};
  for (const auto &t : table) EXPECT_EQ(block_count(t.rows, t.workers), t.blocks) << t.rows << " " << t.workers;
  tarvik::graph::run_settings settings;
  const tarvik_run many = run_of(1024);
  ASSERT_EQ(tarvik::graph::read_run(&many, settings), TARVIK_OK);
  whole_call_report report;
  result r2;
  ASSERT_EQ(tarvik::graph::sparse_range(*h.g, 0, 2000, {}, settings, &r2.s, nullptr, &report), TARVIK_OK);
  EXPECT_EQ(report.blocks, 7u);
  EXPECT_LE(report.threads, report.blocks);

  // A CSR builder's parts: part i starts at the first row whose entries
  // before it, each row counting one more, reach i / parts of the whole;
  // offsets with empty rows, one row holding most entries, and none at all.
  {
    const std::vector<std::vector<std::int64_t>> degrees = {
        {3, 0, 0, 5, 1, 0, 2, 9, 0, 4, 4, 1, 0, 0, 7, 2}, {0, 0, 1, 400, 0, 2, 0, 0, 1, 3, 0, 0},
        std::vector<std::int64_t>(40, 0), std::vector<std::int64_t>(700, 2)};
    for (const auto &d : degrees) {
      std::vector<std::int64_t> offsets{0};
      for (const std::int64_t k : d) offsets.push_back(offsets.back() + k);
      const auto rows = static_cast<std::int32_t>(d.size());
      std::vector<std::int32_t> cols(static_cast<std::size_t>(offsets.back()), 0);
      for (const std::int32_t parts : {2, 3, 5, 8}) {
        tarvik_graph_builder *b = nullptr;
        ASSERT_EQ(tarvik_graph_builder_csr(rows, offsets.data(), cols.data(), nullptr, parts, &b), TARVIK_OK);
        const double total = static_cast<double>(offsets.back() + rows);
        std::int32_t p = 0;
        for (std::int32_t i = 0; i <= parts; ++i) {
          const double want = total * i / parts;
          while (i < parts && p < rows && static_cast<double>(offsets[static_cast<std::size_t>(p)]) + p < want) ++p;
          EXPECT_EQ(b->bounds[static_cast<std::size_t>(i)], i == parts ? rows : p) << rows << " rows, part " << i;
        }
        tarvik_graph_builder_free(b);
      }
    }
  }

  // Parts and blocks of the parts-level calls: 1 .. max(n, 1).
  const std::int32_t n = c.n;
  std::vector<double> m(static_cast<std::size_t>(n) * 4);
  std::vector<std::int32_t> bounds(static_cast<std::size_t>(n) + 2);
  tarvik_matrix_writer *w = nullptr;
  EXPECT_EQ(tarvik_graph_write_matrix(h.g, m.data(), 0, n + 1, nullptr), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_graph_matrix_writer(h.g, n + 1, &w), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_graph_matrix_writer_over(h.g, n + 1, TARVIK_BUFFER_ANY, &w), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_graph_matrix_writer_over(h.g, 100000000, TARVIK_BUFFER_ZEROS, &w), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(tarvik_graph_partition(h.g, n + 1, bounds.data()), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_graph_partition(h.g, n, bounds.data()), TARVIK_OK);
  ASSERT_EQ(tarvik_graph_matrix_writer(h.g, n, &w), TARVIK_OK);
  tarvik_matrix_writer_free(w);
  handle empty;
  const std::int64_t zero = 0;
  ASSERT_EQ(tarvik_graph_from_csr(0, &zero, nullptr, nullptr, &empty.g), TARVIK_OK);
  EXPECT_EQ(tarvik_graph_partition(empty.g, 1, bounds.data()), TARVIK_OK);
  EXPECT_EQ(tarvik_graph_partition(empty.g, 2, bounds.data()), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_graph_write_matrix(empty.g, nullptr, 0, 2, nullptr), TARVIK_BAD_ARGUMENT);
  // The whole calls on an empty graph.
  const tarvik_run eight = run_of(8);
  handle built, built_dense;
  EXPECT_EQ(tarvik_graph_build_csr(0, &zero, nullptr, nullptr, &eight, &built.g), TARVIK_OK);
  EXPECT_EQ(tarvik_graph_build_dense(nullptr, 0, &eight, &built_dense.g), TARVIK_OK);
  EXPECT_EQ(tarvik_graph_matrix(built_dense.g, nullptr, TARVIK_BUFFER_ANY, &eight), TARVIK_OK);
  result none;
  ASSERT_EQ(tarvik_graph_sparse(built.g, 0, 0, nullptr, &eight, &none.s, nullptr), TARVIK_OK);
  EXPECT_EQ(tarvik_sparse_rows(none.s), 0);
  EXPECT_EQ(tarvik_sparse_indptr(none.s)[0], 0);
}

// Every entry point that takes arrays refuses one that is not aligned as
// its element type, before touching anything.
TEST(EngineBounds, MisalignedArraysAreRefused) {
  const std::int32_t n = 40;
  const std::vector<double> input = random_matrix(static_cast<std::size_t>(n), matrix_kinds()[1], 4);
  const csr c = knn_like(n, 3, 2);
  handle g;
  ASSERT_EQ(tarvik_graph_from_dense(input.data(), n, &g.g), TARVIK_OK);
  // One byte past an aligned address, as large as any array here.
  std::vector<std::uint64_t> storage(static_cast<std::size_t>(n) * n + 64);
  auto *bytes = reinterpret_cast<unsigned char *>(storage.data()) + 1;
  auto *md = reinterpret_cast<double *>(bytes);
  auto *m64 = reinterpret_cast<std::int64_t *>(bytes);
  auto *m32 = reinterpret_cast<std::int32_t *>(bytes);
  std::memcpy(md, input.data(), input.size() * sizeof(double));
  const std::vector<std::uint64_t> untouched = storage;
  tarvik_graph *out = nullptr;
  tarvik_graph_builder *b = nullptr;
  tarvik_matrix_writer *w = nullptr;
  tarvik_sparse *s = nullptr;
  const tarvik_run run = run_of(2);
  const auto misaligned_run = reinterpret_cast<const tarvik_run *>(bytes);
  const struct {
    const char *name;
    tarvik_status status;
  } table[] = {
      {"builder_dense", tarvik_graph_builder_dense(md, n, 1, &b)},
      {"builder_csr indptr", tarvik_graph_builder_csr(n, m64, c.indices.data(), nullptr, 1, &b)},
      {"builder_csr indices", tarvik_graph_builder_csr(n, c.indptr.data(), m32, nullptr, 1, &b)},
      {"builder_csr values", tarvik_graph_builder_csr(n, c.indptr.data(), c.indices.data(), md, 1, &b)},
      {"from_dense", tarvik_graph_from_dense(md, n, &out)},
      {"build_dense", tarvik_graph_build_dense(md, n, &run, &out)},
      {"build_csr values", tarvik_graph_build_csr(n, c.indptr.data(), c.indices.data(), md, &run, &out)},
      {"build_dense run", tarvik_graph_build_dense(input.data(), n, misaligned_run, &out)},
      {"work", tarvik_graph_work(g.g, 0, n, reinterpret_cast<std::int64_t *>(bytes))},
      {"partition", tarvik_graph_partition(g.g, 2, m32)},
      {"dense_rows", tarvik_graph_dense_rows(g.g, 0, 2, md, n, nullptr)},
      {"write_matrix", tarvik_graph_write_matrix(g.g, md, 0, 1, nullptr)},
      {"similarity_in_place", tarvik_similarity_in_place(md, n)},
      {"matrix", tarvik_graph_matrix(g.g, md, TARVIK_BUFFER_ANY, &run)},
      {"sparse_rows min_value", tarvik_graph_sparse_rows(g.g, 0, n, -1, md, nullptr, &s)},
      {"fp_env_capture", tarvik_fp_env_capture(reinterpret_cast<tarvik_fp_env *>(bytes))},
  };
  for (const auto &t : table) EXPECT_EQ(t.status, TARVIK_BAD_ARGUMENT) << t.name;
  EXPECT_TRUE(out == nullptr && b == nullptr && s == nullptr);
  EXPECT_EQ(std::memcmp(storage.data(), untouched.data(), storage.size() * sizeof(std::uint64_t)), 0);
  ASSERT_EQ(tarvik_graph_matrix_writer(g.g, 1, &w), TARVIK_OK);
  EXPECT_EQ(tarvik_matrix_writer_write(w, md, 0, nullptr), TARVIK_BAD_ARGUMENT);
  tarvik_matrix_writer_free(w);
  result r;
  ASSERT_EQ(tarvik_graph_sparse_rows(g.g, 0, n, -1, nullptr, nullptr, &r.s), TARVIK_OK);
  std::vector<std::int64_t> indptr(n + 1);
  std::vector<double> values(static_cast<std::size_t>(tarvik_sparse_entries(r.s)) + 1);
  EXPECT_EQ(tarvik_sparse_copy(r.s, indptr.data(), m32, 4, values.data()), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_sparse_copy(r.s, indptr.data(), m32 - 0, 8, values.data()), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(tarvik_sparse_copy(r.s, m64, storage.data(), 8, values.data()), TARVIK_BAD_ARGUMENT);
  // The caller's allocator handing out misaligned room: given back.
  struct odd_allocator {
    std::vector<std::uint64_t> room = std::vector<std::uint64_t>(4096);
    int live = 0;
    static void *alloc(void *user, std::int32_t, std::int64_t, std::int32_t) {
      auto &a = *static_cast<odd_allocator *>(user);
      ++a.live;
      return reinterpret_cast<unsigned char *>(a.room.data()) + 2;
    }
    static void release(void *user, std::int32_t, void *) { --static_cast<odd_allocator *>(user)->live; }
  } odd;
  const tarvik_allocator alloc{odd_allocator::alloc, odd_allocator::release, &odd};
  const tarvik_run with = run_of(1, nullptr, &alloc);
  tarvik_sparse_arrays arrays{};
  EXPECT_EQ(tarvik_graph_sparse(g.g, 0, n, nullptr, &with, nullptr, &arrays), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(odd.live, 0);
}

}  // namespace
