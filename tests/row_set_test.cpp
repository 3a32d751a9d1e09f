// Row sets against the whole graph's handle, bit for bit: each range of a
// graph's rows built from its halo rows alone answers every form of the
// sparse query as the whole graph does, with global columns; and what a row
// set refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "graph/fp_env.h"
#include "graph/graph.h"
#include "graph/row_set.h"
#include "support/counting_heap.h"
#include "support/graph_handles.h"
#include "support/same_bits.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using namespace tarvik::testing;

struct csr {
  std::int32_t n = 0;
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
};

// Random rows of up to `degree` entries, unsorted, with repeats and with
// values of which some are not above zero (no neighbour); with `symmetric`
// every neighbour pair both ways.
csr random_graph(std::int32_t n, std::int32_t degree, bool symmetric, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::pair<std::int32_t, double>>> rows(static_cast<std::size_t>(n));
  const double kinds[] = {1.0, 0.5, 0.0, -1.0, 2.0};
  for (std::int32_t p = 0; p < n; ++p) {
    const auto picks = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(degree + 1));
    for (std::int32_t i = 0; i < picks; ++i) {
      const auto q = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(n));
      const double v = kinds[rng() % 5];
      rows[static_cast<std::size_t>(p)].push_back({q, v});
      if (symmetric) rows[static_cast<std::size_t>(q)].push_back({p, v});
    }
  }
  csr c;
  c.n = n;
  for (auto &row : rows) {
    for (auto [q, v] : row) {
      c.indices.push_back(q);
      c.values.push_back(v);
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

// A band: row p lists p + 1 .. p + width (mod n), so that a range's halo is
// `width` rows either side of it.
csr band(std::int32_t n, std::int32_t width) {
  csr c;
  c.n = n;
  for (std::int32_t p = 0; p < n; ++p) {
    for (std::int32_t d = 1; d <= width; ++d) {
      c.indices.push_back((p + d) % n);
      c.values.push_back(1.0);
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

std::vector<std::set<std::int32_t>> neighbour_sets(const csr &c) {
  std::vector<std::set<std::int32_t>> sets(static_cast<std::size_t>(c.n));
  for (std::int32_t p = 0; p < c.n; ++p) {
    sets[static_cast<std::size_t>(p)].insert(p);
    for (auto e = c.indptr[static_cast<std::size_t>(p)]; e < c.indptr[static_cast<std::size_t>(p) + 1]; ++e) {
      if (c.values[static_cast<std::size_t>(e)] > 0.0) sets[static_cast<std::size_t>(p)].insert(c.indices[static_cast<std::size_t>(e)]);
    }
  }
  return sets;
}

// The rows a row set of [r0, r1) is given: every q whose N(q) meets the
// N(p) of one of its rows, with their stored entries as they are.
struct held_rows {
  std::vector<std::int32_t> rows;
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
};

held_rows halo_rows(const csr &c, std::int32_t r0, std::int32_t r1) {
  const auto sets = neighbour_sets(c);
  std::set<std::int32_t> listed;
  for (std::int32_t p = r0; p < r1; ++p) listed.insert(sets[static_cast<std::size_t>(p)].begin(), sets[static_cast<std::size_t>(p)].end());
  held_rows h;
  for (std::int32_t q = 0; q < c.n; ++q) {
    const auto &s = sets[static_cast<std::size_t>(q)];
    if (std::none_of(s.begin(), s.end(), [&](std::int32_t r) { return listed.count(r) != 0; })) continue;
    h.rows.push_back(q);
    for (auto e = c.indptr[static_cast<std::size_t>(q)]; e < c.indptr[static_cast<std::size_t>(q) + 1]; ++e) {
      h.indices.push_back(c.indices[static_cast<std::size_t>(e)]);
      h.values.push_back(c.values[static_cast<std::size_t>(e)]);
    }
    h.indptr.push_back(static_cast<std::int64_t>(h.indices.size()));
  }
  return h;
}

struct set_ptr {
  tarvik_row_set *s = nullptr;
  ~set_ptr() { tarvik_row_set_free(s); }
};

tarvik_status build_rows(const csr &c, std::int32_t r0, std::int32_t r1, const held_rows &h, tarvik_row_set **out,
                         std::int32_t workers = 1) {
  tarvik_run run;
  tarvik_run_init(&run);
  run.workers = workers;
  return tarvik_graph_build_rows(c.n, r0, r1, static_cast<std::int32_t>(h.rows.size()), h.rows.data(),
                                 h.indptr.data(), h.indices.data(), h.values.data(), &run, out);
}

// The same set with its local graph counted one way.
tarvik_status build_rows_counted(const csr &c, std::int32_t r0, std::int32_t r1, const held_rows &h,
                                 tarvik::kernels::strategy how, tarvik_row_set **out) {
  tarvik::graph::run_settings run;
  run.env = tarvik::graph::capture_fp_env();
  return tarvik::graph::build_row_set(static_cast<std::size_t>(c.n), static_cast<std::size_t>(r0),
                                      static_cast<std::size_t>(r1), h.rows.size(), h.rows.data(), h.indptr.data(),
                                      h.indices.data(), h.values.data(), run, *out, how);
}

struct form {
  std::int64_t top_k = -1;
  double min_value = 0.0;
  bool threshold = false;
  bool tie_key = false;
  bool edges_only = false;
};

const form forms[] = {
    {},                                   // every pair that shares a neighbour
    {3, 0.0, false, false, false},        // top 3, lower column among ties
    {2, 0.0, false, true, false},         // top 2, ties by the keys
    {-1, 0.25, true, false, false},       // a threshold
    {-1, 0.0, false, false, true},        // own edges
    {1, 0.1, true, true, true},           // own edges, threshold, top 1 by keys
};

// The tie keys: descending with the column, in pairs, so that they differ
// from the column order and tie too.
std::vector<std::int32_t> tie_keys(std::int32_t n) {
  std::vector<std::int32_t> keys(static_cast<std::size_t>(n));
  for (std::int32_t q = 0; q < n; ++q) keys[static_cast<std::size_t>(q)] = (n - q) / 2;
  return keys;
}

tarvik_sparse_query query_of(const form &f, const double &threshold, const std::vector<std::int32_t> &keys) {
  tarvik_sparse_query q;
  tarvik_sparse_query_init(&q);
  q.top_k = f.top_k;
  if (f.threshold) q.min_value = &threshold;
  if (f.tie_key) q.tie_key = keys.data();
  q.edges_only = f.edges_only ? 1 : 0;
  return q;
}

void expect_same(const oracle::sparse &a, const oracle::sparse &b, const char *what) {
  EXPECT_EQ(a.indptr, b.indptr) << what;
  EXPECT_EQ(a.indices, b.indices) << what;
  EXPECT_TRUE(same_bits(a.values, b.values)) << what;
}

// Every range of `parts` consecutive ranges, and a range within one, in
// every form, against the whole graph's rows: the set counted as the
// planner chooses (on threads for odd ranges), by bit rows and by lists.
void check_ranges(const csr &c, std::int32_t parts) {
  using tarvik::kernels::strategy;
  graph_ptr whole;
  ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), nullptr, &whole.g),
            TARVIK_OK);
  const auto keys = tie_keys(c.n);
  for (std::int32_t part = 0; part < parts; ++part) {
    const std::int32_t r0 = c.n * part / parts, r1 = c.n * (part + 1) / parts;
    const held_rows h = halo_rows(c, r0, r1);
    for (strategy how : {strategy::automatic, strategy::dense, strategy::sparse}) {
      SCOPED_TRACE(testing::Message() << "rows " << r0 << "-" << r1 << " way " << static_cast<int>(how));
      set_ptr set;
      ASSERT_EQ(how == strategy::automatic ? build_rows(c, r0, r1, h, &set.s, part % 2 == 0 ? 1 : 3)
                                           : build_rows_counted(c, r0, r1, h, how, &set.s),
                TARVIK_OK);
      EXPECT_EQ(tarvik_row_set_order(set.s), c.n);
      EXPECT_EQ(tarvik_row_set_halo(set.s), static_cast<std::int32_t>(h.rows.size()) - (r1 - r0));
      if (how != strategy::automatic) {
        EXPECT_EQ(set.s->local->dense, how == strategy::dense);
      }
      for (const form &f : forms) {
        const double threshold = f.min_value;
        const tarvik_sparse_query q = query_of(f, threshold, keys);
        for (auto [a, b] : {std::pair{r0, r1}, std::pair{r0 + (r1 - r0) / 3, r1 - (r1 - r0) / 4}}) {
          sparse_ptr expected, got;
          ASSERT_EQ(tarvik_graph_sparse(whole.g, a, b, &q, nullptr, &expected.s, nullptr), TARVIK_OK);
          ASSERT_EQ(tarvik_row_set_sparse(set.s, a, b, &q, nullptr, &got.s, nullptr), TARVIK_OK);
          EXPECT_EQ(tarvik_sparse_columns(got.s), c.n);
          expect_same(read_sparse(got.s), read_sparse(expected.s), "row set");
        }
      }
    }
  }
}

TEST(RowSet, RangesAnswerAsTheWholeGraph) {
  for (bool symmetric : {false, true}) {
    for (auto [n, degree, parts] : {std::tuple{300, 6, 4}, std::tuple{97, 3, 5}, std::tuple{40, 30, 2}}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " degree " << degree << " symmetric " << symmetric);
      check_ranges(random_graph(n, degree, symmetric, static_cast<std::uint64_t>(n) * 7 + symmetric), parts);
    }
  }
}

// Through a caller's allocator, 8-byte indices mapped back too, on threads.
TEST(RowSet, AllocatorArraysHoldGlobalColumns) {
  const csr c = random_graph(200, 5, false, 11);
  const held_rows h = halo_rows(c, 50, 120);
  set_ptr set;
  ASSERT_EQ(build_rows(c, 50, 120, h, &set.s, 2), TARVIK_OK);
  graph_ptr whole;
  ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), nullptr, &whole.g),
            TARVIK_OK);
  sparse_ptr expected;
  ASSERT_EQ(tarvik_graph_sparse(whole.g, 50, 120, nullptr, nullptr, &expected.s, nullptr), TARVIK_OK);
  tarvik_allocator a{[](void *, int32_t, int64_t count, int32_t bytes) { return std::calloc(static_cast<std::size_t>(count) + 1, static_cast<std::size_t>(bytes)); },
                     [](void *, int32_t, void *p) { std::free(p); }, nullptr};
  tarvik_run run;
  tarvik_run_init(&run);
  run.workers = 3;
  run.allocator = &a;
  tarvik_sparse_query q;
  tarvik_sparse_query_init(&q);
  q.index_bytes = 8;
  tarvik_sparse_arrays arrays{};
  ASSERT_EQ(tarvik_row_set_sparse(set.s, 50, 120, &q, &run, nullptr, &arrays), TARVIK_OK);
  EXPECT_EQ(arrays.columns, c.n);
  oracle::sparse got;
  const auto *indptr = static_cast<const std::int64_t *>(arrays.indptr);
  const auto *indices = static_cast<const std::int64_t *>(arrays.indices);
  got.indptr.assign(indptr, indptr + arrays.rows + 1);
  for (std::int64_t e = 0; e < arrays.entries; ++e) got.indices.push_back(static_cast<std::int32_t>(indices[e]));
  got.values.assign(arrays.values, arrays.values + arrays.entries);
  expect_same(got, read_sparse(expected.s), "allocator");
  std::free(arrays.indptr);
  std::free(arrays.indices);
  std::free(arrays.values);
}

// A band's range holds its rows and `width` before it (whose lists reach
// in) and after it (its own lists' rows), and the local graph no more than
// those and the padding of the row that keeps least of its list.
TEST(RowSet, HoldsItsRangeAndHaloOnly) {
  const csr c = band(10000, 4);
  const held_rows h = halo_rows(c, 3000, 3500);
  EXPECT_EQ(h.rows.size(), 500u + 2 * 4);
  set_ptr set;
  ASSERT_EQ(build_rows(c, 3000, 3500, h, &set.s), TARVIK_OK);
  EXPECT_EQ(tarvik_row_set_halo(set.s), 8);
  EXPECT_LE(set.s->local->n(), h.rows.size() + 4);
  std::int32_t r0 = -1, r1 = -1;
  tarvik_row_set_range(set.s, &r0, &r1);
  EXPECT_EQ(r0, 3000);
  EXPECT_EQ(r1, 3500);
}

TEST(RowSet, Refusals) {
  const csr c = random_graph(60, 4, true, 5);
  const held_rows good = halo_rows(c, 10, 30);
  struct bad_case {
    const char *what;
    void (*spoil)(held_rows &, std::int32_t &r0, std::int32_t &r1);
    tarvik_status status;
  };
  const bad_case cases[] = {
      {"an own row missing", [](held_rows &h, std::int32_t &r0, std::int32_t &) {
         auto at = std::find(h.rows.begin(), h.rows.end(), r0 + 1) - h.rows.begin();
         h.rows.erase(h.rows.begin() + at);
         h.indices.erase(h.indices.begin() + h.indptr[static_cast<std::size_t>(at)], h.indices.begin() + h.indptr[static_cast<std::size_t>(at) + 1]);
         h.values.resize(h.indices.size());
         const auto len = h.indptr[static_cast<std::size_t>(at) + 1] - h.indptr[static_cast<std::size_t>(at)];
         h.indptr.erase(h.indptr.begin() + at + 1);
         for (std::size_t i = static_cast<std::size_t>(at) + 1; i < h.indptr.size(); ++i) h.indptr[i] -= len;
       }, TARVIK_BAD_ROWS},
      {"rows out of order", [](held_rows &h, std::int32_t &, std::int32_t &) { std::swap(h.rows[0], h.rows[1]); },
       TARVIK_BAD_ARGUMENT},
      {"a row past n", [](held_rows &h, std::int32_t &, std::int32_t &) { h.rows.back() = 60; },
       TARVIK_INDEX_OUT_OF_RANGE},
      {"a column past n", [](held_rows &h, std::int32_t &, std::int32_t &) { h.indices[0] = 60; },
       TARVIK_INDEX_OUT_OF_RANGE},
      {"offsets that decrease", [](held_rows &h, std::int32_t &, std::int32_t &) { h.indptr[1] = h.indptr[2] + 1; },
       TARVIK_BAD_OFFSETS},
      {"reversed range", [](held_rows &, std::int32_t &r0, std::int32_t &r1) { std::swap(r0, r1); },
       TARVIK_BAD_ROWS},
  };
  for (const bad_case &bad : cases) {
    held_rows h = good;
    std::int32_t r0 = 10, r1 = 30;
    bad.spoil(h, r0, r1);
    set_ptr set;
    EXPECT_EQ(build_rows(c, r0, r1, h, &set.s), bad.status) << bad.what;
    EXPECT_EQ(set.s, nullptr) << bad.what;
  }
  // A member of an own row's list whose row is not given: the halo is
  // short.
  {
    held_rows h = halo_rows(c, 10, 11);
    const std::int32_t r0 = 10, r1 = 11;
    held_rows only;
    only.rows = {10};
    const auto at = std::find(h.rows.begin(), h.rows.end(), 10) - h.rows.begin();
    for (auto e = h.indptr[static_cast<std::size_t>(at)]; e < h.indptr[static_cast<std::size_t>(at) + 1]; ++e) {
      only.indices.push_back(h.indices[static_cast<std::size_t>(e)]);
      only.values.push_back(1.0);
    }
    only.indptr.push_back(static_cast<std::int64_t>(only.indices.size()));
    set_ptr set;
    EXPECT_EQ(build_rows(c, r0, r1, only, &set.s), only.indices.empty() ? TARVIK_OK : TARVIK_BAD_ARGUMENT);
  }
  set_ptr set;
  ASSERT_EQ(build_rows(c, 10, 30, good, &set.s), TARVIK_OK);
  sparse_ptr r;
  EXPECT_EQ(tarvik_row_set_sparse(set.s, 9, 20, nullptr, nullptr, &r.s, nullptr), TARVIK_BAD_ROWS);
  EXPECT_EQ(tarvik_row_set_sparse(set.s, 20, 31, nullptr, nullptr, &r.s, nullptr), TARVIK_BAD_ROWS);
  tarvik_sparse_query q;
  tarvik_sparse_query_init(&q);
  q.top_k = 2;
  q.symmetric = 1;
  EXPECT_EQ(tarvik_row_set_sparse(set.s, 10, 30, &q, nullptr, &r.s, nullptr), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(r.s, nullptr);
}

// Each allocation of the build and of a query refused in turn: the call
// reports TARVIK_OUT_OF_MEMORY and hands out nothing, or (where the heap's
// refusal only costs room taken ahead) succeeds with the same result; no
// block is left behind either way.
TEST(RowSet, EveryRefusedAllocationFailsCleanly) {
  const csr c = random_graph(120, 5, false, 3);
  const held_rows h = halo_rows(c, 30, 90);
  graph_ptr whole;
  ASSERT_EQ(tarvik_graph_build_csr(c.n, c.indptr.data(), c.indices.data(), c.values.data(), nullptr, &whole.g),
            TARVIK_OK);
  tarvik_sparse_query q;
  tarvik_sparse_query_init(&q);
  q.top_k = 2;
  sparse_ptr expected;
  ASSERT_EQ(tarvik_graph_sparse(whole.g, 30, 90, &q, nullptr, &expected.s, nullptr), TARVIK_OK);
  const oracle::sparse want = read_sparse(expected.s);
  std::int64_t refusals = 0;
  for (bool query : {false, true}) {
    set_ptr ready;
    if (query) {
      ASSERT_EQ(build_rows(c, 30, 90, h, &ready.s), TARVIK_OK);
    }
    // The call once as it is, to count its allocations; then each refused.
    std::int64_t made = 0;
    for (std::int64_t refused = -1; refused < 0 || refused < made; ++refused) {
      const std::int64_t live = live_blocks(), before = allocations();
      tarvik_status status;
      bool right = true, empty = true;
      {
        set_ptr set;
        sparse_ptr got;
        {
          refuse_next_allocation refuse(refused);
          status = query ? tarvik_row_set_sparse(ready.s, 30, 90, &q, nullptr, &got.s, nullptr)
                         : build_rows(c, 30, 90, h, &set.s);
        }
        if (refused < 0) made = allocations() - before;
        if (status == TARVIK_OK && query) right = same_bits(read_sparse(got.s).values, want.values);
        empty = set.s == nullptr && got.s == nullptr;
      }
      EXPECT_EQ(live_blocks(), live) << (query ? "query" : "build") << ", allocation " << refused << " refused";
      EXPECT_TRUE(status == TARVIK_OUT_OF_MEMORY || status == TARVIK_OK) << refused;
      EXPECT_TRUE(status == TARVIK_OK || empty) << refused;
      EXPECT_TRUE(right) << refused;
      refusals += refused >= 0 && status == TARVIK_OUT_OF_MEMORY;
    }
  }
  EXPECT_GT(refusals, 10);
}

}  // namespace
