// Every allocation of every entry point of the graph library refused in
// turn, on every kind of handle: lists with 16-bit and with 32-bit degrees,
// bit rows counted by row pairs and by the column sums' slab, each built from
// dense runs and from CSR (32-bit degrees need a row of 65,536 members, so
// that handle is built from CSR only, and the n*n forms of the whole matrix
// are left out for it). Each refused call reports TARVIK_OUT_OF_MEMORY and
// leaves its outputs as they were, or succeeds with the oracle's bits where
// the library can do without the memory; no block is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
#include "support/graph_handles.h"
#include "support/kernel_choices.h"
#include "support/oracle.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using tarvik::kernels::isa_descriptor;
using tarvik::kernels::strategy;
using namespace tarvik::testing;


// What one attempt of a call gave.
struct outcome {
  tarvik_status status;
  bool right;      // with TARVIK_OK: the oracle's result
  bool untouched;  // with TARVIK_OUT_OF_MEMORY: the outputs as they were, nothing handed out
};

// The call under test, within a scope: its allocation `refused` (counted
// from the scope's start; none when negative) is refused, and `made` is set
// to the allocations it made.
class refusing {
 public:
  refusing(std::int64_t refused, std::int64_t &made) : made_(made), start_(allocations()) { refuse_allocation(refused); }
  ~refusing() {
    refuse_allocation(-1);
    made_ = allocations() - start_;
  }
  refusing(const refusing &) = delete;
  refusing &operator=(const refusing &) = delete;

 private:
  std::int64_t &made_;
  std::int64_t start_;
};

using attempt_fn = std::function<outcome(std::int64_t refused, std::int64_t &made)>;

// Runs the call once, counting its allocations, then with each refused in
// turn (the checks of each attempt run after the call, with nothing
// refused). Returns how many it made.
std::int64_t sweep(const std::string &what, const attempt_fn &attempt) {
  SCOPED_TRACE(what);
  const std::int64_t live = live_blocks();
  std::int64_t made = 0;
  const outcome clean = attempt(-1, made);
  EXPECT_EQ(clean.status, TARVIK_OK) << tarvik_status_message(clean.status);
  EXPECT_TRUE(clean.right);
  EXPECT_EQ(live_blocks(), live);
  for (std::int64_t refused = 0; refused < made; ++refused) {
    std::int64_t ignored = 0;
    const outcome o = attempt(refused, ignored);
    if (o.status == TARVIK_OUT_OF_MEMORY) {
      EXPECT_TRUE(o.untouched) << "allocation " << refused << " refused, and the call wrote or handed out";
    } else {
      EXPECT_EQ(o.status, TARVIK_OK) << "allocation " << refused << ": " << tarvik_status_message(o.status);
      EXPECT_TRUE(o.right) << "allocation " << refused << " refused, and the result is wrong";
    }
    EXPECT_EQ(live_blocks(), live) << "allocation " << refused << " refused";
  }
  return made;
}

bool same(const std::vector<double> &a, const std::vector<double> &b) { return oracle::difference(a, b).empty(); }

// One kind of handle and the input it is built from.
struct handle_kind {
  std::string name;
  std::int32_t n = 0;
  bool from_csr = false;
  std::vector<double> dense = {};
  std::vector<std::int64_t> indptr = {};
  std::vector<std::int32_t> indices = {};
  std::vector<double> values = {};
  const isa_descriptor *isa = nullptr;
  strategy how = strategy::automatic;
  bool bits = false, slab = false, wide = false;  // what the handle must hold
  oracle::neighbourhoods sets = {};
  bool whole_matrix() const { return !wide; }  // n*n fits a test
};

// A random graph of order 70 as dense runs and as CSR with a stray entry
// stored twice and non-neighbours among the values.
void random_input(handle_kind &k, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  k.n = 70;
  const auto n = static_cast<std::size_t>(k.n);
  k.dense.assign(n * n, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) {
      if (rng() % 6 == 0) k.dense[p * n + q] = 0.5;
      if (rng() % 17 == 0) k.dense[p * n + q] = -0.0;
    }
  }
  k.indptr.assign(1, 0);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = n; q-- > 0;) {  // rows out of order
      const double v = k.dense[p * n + q];
      if (v > 0.0 || rng() % 9 == 0) {
        k.indices.push_back(static_cast<std::int32_t>(q));
        k.values.push_back(v);
      }
      if (v > 0.0 && rng() % 5 == 0) {
        k.indices.push_back(static_cast<std::int32_t>(q));
        k.values.push_back(-1.0);
      }
    }
    k.indptr.push_back(static_cast<std::int64_t>(k.indices.size()));
  }
  k.sets = oracle::from_dense(k.dense.data(), k.n);
}

std::vector<handle_kind> handle_kinds() {
  static const std::vector<isa_descriptor> by_columns = priced_for_column_sums();
  static const std::vector<isa_descriptor> by_pairs = priced_for_row_pairs();
  const isa_descriptor *best = &tarvik::kernels::best_isa();
  std::vector<handle_kind> kinds;
  for (const bool from_csr : {false, true}) {
    const char *source = from_csr ? " from CSR" : " from dense";
    handle_kind lists{std::string("lists, 16-bit degrees") + source};
    random_input(lists, 3);
    lists.from_csr = from_csr;
    lists.isa = best;
    lists.how = strategy::sparse;
    lists.bits = lists.slab = lists.wide = false;
    kinds.push_back(lists);
    handle_kind bits = lists;
    bits.name = std::string("bit rows by row pairs") + source;
    bits.how = strategy::dense;
    bits.isa = &by_pairs.front();
    bits.bits = true;
    kinds.push_back(bits);
    handle_kind slab = bits;
    slab.name = std::string("bit rows with the column slab") + source;
    slab.isa = &by_columns.front();
    slab.slab = true;
    kinds.push_back(slab);
  }
  // A star whose hub has 65,536 members: counts in 32 bits.
  handle_kind wide{"lists, 32-bit degrees from CSR"};
  wide.n = 65536;
  wide.from_csr = true;
  wide.indptr.assign(1, 0);
  for (std::int32_t q = 1; q < wide.n; ++q) wide.indices.push_back(q);
  wide.indptr.push_back(wide.n - 1);
  for (std::int32_t q = 1; q < wide.n; ++q) {
    wide.indices.push_back(0);
    wide.indptr.push_back(wide.indptr.back() + 1);
  }
  wide.values.assign(wide.indices.size(), 1.0);
  wide.isa = best;
  wide.how = strategy::sparse;
  wide.bits = wide.slab = false;
  wide.wide = true;
  wide.sets = oracle::from_csr(wide.n, wide.indptr.data(), wide.indices.data(), wide.values.data());
  kinds.push_back(wide);
  return kinds;
}

// A handle of the kind, read and linked in two parts; or a status.
tarvik_status build(const handle_kind &k, tarvik_graph *&out) {
  tarvik_graph_builder *b = nullptr;
  tarvik_status s = k.from_csr ? tarvik_graph_builder_csr(k.n, k.indptr.data(), k.indices.data(), k.values.data(), 2, &b)
                               : tarvik_graph_builder_dense(k.dense.data(), k.n, 2, &b);
  if (s != TARVIK_OK) return s;
  b->isa = k.isa;
  for (std::int32_t i = 0; i < 2 && s == TARVIK_OK; ++i) s = tarvik_graph_builder_read(b, i, nullptr);
  for (std::int32_t i = 0; i < 2 && s == TARVIK_OK; ++i) s = tarvik_graph_builder_link(b, i);
  tarvik_graph *g = nullptr;
  if (s == TARVIK_OK) s = tarvik::graph::finish(*b, g, k.how);
  tarvik_graph_builder_free(b);
  if (s == TARVIK_OK) out = g;
  return s;
}

// A few rows of a handle against the oracle (the hub's among them).
bool answers_right(const handle_kind &k, const tarvik_graph *g) {
  sparse_ptr s;
  const std::int32_t r1 = k.wide ? 3 : k.n;
  return tarvik_graph_sparse_rows(g, 0, r1, -1, nullptr, nullptr, &s.s) == TARVIK_OK &&
         oracle::difference(read_sparse(s.s), oracle::sparse_rows(k.sets, 0, r1)).empty();
}

// An allocator for the whole calls' results that refuses one array (or
// none) and counts what it holds.
struct test_allocator {
  int refuse = -1;  // TARVIK_ARRAY_*, or -1
  int live = 0;
  static void *alloc(void *user, int32_t array, int64_t count, int32_t element_bytes) {
    auto *self = static_cast<test_allocator *>(user);
    if (array == self->refuse) return nullptr;
    ++self->live;
    return std::malloc(static_cast<std::size_t>(count > 0 ? count : 1) * static_cast<std::size_t>(element_bytes));
  }
  static void release(void *user, int32_t, void *pointer) {
    --static_cast<test_allocator *>(user)->live;
    std::free(pointer);
  }
};

TEST(GraphRefusals, EveryEntryPointOnEveryKindOfHandle) {
  const std::vector<handle_kind> kinds = handle_kinds();
  for (const handle_kind &k : kinds) {
    SCOPED_TRACE(k.name);
    const auto size = static_cast<std::size_t>(k.n);
    const std::vector<double> want = k.whole_matrix() ? oracle::dense(k.sets) : std::vector<double>{};

    // Building, by parts and in one call, and by the whole call.
    sweep("building by parts", [&](std::int64_t refused, std::int64_t &made) {
      tarvik_graph *g = nullptr;
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = build(k, g);
      }
      graph_ptr held{g};
      return outcome{s, s == TARVIK_OK && answers_right(k, g), g == nullptr};
    });
    sweep("building in one call", [&](std::int64_t refused, std::int64_t &made) {
      graph_ptr g;
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = k.from_csr ? tarvik_graph_from_csr(k.n, k.indptr.data(), k.indices.data(), k.values.data(), &g.g)
                                           : tarvik_graph_from_dense(k.dense.data(), k.n, &g.g);
      }
      return outcome{s, s == TARVIK_OK && answers_right(k, g.g), g.g == nullptr};
    });
    sweep("the whole build call on two threads", [&](std::int64_t refused, std::int64_t &made) {
      tarvik_run run;
      tarvik_run_init(&run);
      run.workers = 2;
      graph_ptr g;
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = k.from_csr ? tarvik_graph_build_csr(k.n, k.indptr.data(), k.indices.data(), k.values.data(), &run, &g.g)
                                           : tarvik_graph_build_dense(k.dense.data(), k.n, &run, &g.g);
      }
      return outcome{s, s == TARVIK_OK && answers_right(k, g.g), g.g == nullptr};
    });

    graph_ptr g;
    {
      tarvik_graph *built = nullptr;
      ASSERT_EQ(build(k, built), TARVIK_OK);
      g.g = built;
    }
    // The kind is what it says.
    ASSERT_EQ(tarvik_graph_dense_counting(g.g), k.bits ? 1 : 0);
    ASSERT_EQ(g.g->slab.ok(), k.slab);
    if (!k.bits) {
      ASSERT_EQ(g.g->narrow_degree.ok(), !k.wide);
    }

    // Work and partition.
    sweep("work", [&](std::int64_t refused, std::int64_t &made) {
      std::int64_t work = -1;
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = tarvik_graph_work(g.g, 0, k.n, &work);
      }
      std::int64_t want_work = 0;
      std::vector<std::int64_t> in(size, 0);
      for (const auto &set : k.sets) {
        for (std::int32_t r : set) ++in[static_cast<std::size_t>(r)];
      }
      for (const auto &set : k.sets) {
        for (std::int32_t r : set) want_work += in[static_cast<std::size_t>(r)];
      }
      return outcome{s, work == want_work, work == -1};
    });
    sweep("partition", [&](std::int64_t refused, std::int64_t &made) {
      std::vector<std::int32_t> bounds(6, -1);
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = tarvik_graph_partition(g.g, 5, bounds.data());
      }
      const bool right = bounds[0] == 0 && bounds[5] == k.n && std::is_sorted(bounds.begin(), bounds.end());
      return outcome{s, right, bounds == std::vector<std::int32_t>(6, -1)};
    });

    // Dense rows.
    sweep("dense rows", [&](std::int64_t refused, std::int64_t &made) {
      const std::int32_t r0 = k.wide ? 0 : 10, r1 = k.wide ? 2 : 50;
      std::vector<double> out(static_cast<std::size_t>(r1 - r0) * size, -7.0);
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = tarvik_graph_dense_rows(g.g, r0, r1, out.data(), k.n, nullptr);
      }
      return outcome{s, same(out, oracle::dense_rows(k.sets, r0, r1)),
                     same(out, std::vector<double>(out.size(), -7.0))};
    });

    // Sparse rows, with a cut, by parts and through the whole call (with
    // the library's result and with a caller's allocator).
    oracle::cuts cuts;
    cuts.top_k = 4;
    cuts.min_value = 0.01;
    const std::int32_t r1 = k.wide ? 3 : k.n;
    const oracle::sparse want_rows = oracle::sparse_rows(k.sets, 0, r1, cuts);
    sweep("sparse rows", [&](std::int64_t refused, std::int64_t &made) {
      sparse_ptr s;
      tarvik_status status;
      {
        refusing armed(refused, made);
        status = tarvik_graph_sparse_rows(g.g, 0, r1, 4, &*cuts.min_value, nullptr, &s.s);
      }
      return outcome{status, status == TARVIK_OK && oracle::difference(read_sparse(s.s), want_rows).empty(), s.s == nullptr};
    });
    tarvik_sparse_query query;
    tarvik_sparse_query_init(&query);
    query.top_k = 4;
    query.min_value = &*cuts.min_value;
    tarvik_run run;
    tarvik_run_init(&run);
    run.workers = 2;
    sweep("the whole sparse call", [&](std::int64_t refused, std::int64_t &made) {
      sparse_ptr s;
      tarvik_status status;
      {
        refusing armed(refused, made);
        status = tarvik_graph_sparse(g.g, 0, r1, &query, &run, &s.s, nullptr);
      }
      return outcome{status, status == TARVIK_OK && oracle::difference(read_sparse(s.s), want_rows).empty(), s.s == nullptr};
    });
    for (const int refused_array : {-1, TARVIK_ARRAY_INDPTR, TARVIK_ARRAY_INDICES, TARVIK_ARRAY_VALUES}) {
      sweep("the whole sparse call into a caller's arrays, the allocator refusing " + std::to_string(refused_array), [&](std::int64_t refused, std::int64_t &made) {
        test_allocator a{refused_array};
        const tarvik_allocator allocator{test_allocator::alloc, test_allocator::release, &a};
        tarvik_run with = run;
        with.allocator = &allocator;
        tarvik_sparse_arrays arrays{};
        tarvik_status status;
        {
          refusing armed(refused, made);
          status = tarvik_graph_sparse(g.g, 0, r1, &query, &with, nullptr, &arrays);
        }
        bool right = false;
        if (status == TARVIK_OK) {
          // 4-byte indices where they fit.
          oracle::sparse got;
          const auto *ip = static_cast<const std::int32_t *>(arrays.indptr);
          const auto *ix = static_cast<const std::int32_t *>(arrays.indices);
          got.indptr.assign(ip, ip + arrays.rows + 1);
          got.indices.assign(ix, ix + arrays.entries);
          got.values.assign(arrays.values, arrays.values + arrays.entries);
          right = arrays.index_bytes == 4 && oracle::difference(got, want_rows).empty();
          test_allocator::release(&a, 0, arrays.indptr);
          test_allocator::release(&a, 0, arrays.indices);
          test_allocator::release(&a, 0, arrays.values);
        }
        // The allocator refusing is memory refused as well.
        if (refused_array >= 0) {
          EXPECT_EQ(status, TARVIK_OUT_OF_MEMORY);
          if (status == TARVIK_OUT_OF_MEMORY) {
            status = TARVIK_OK;
            right = true;
          }
        }
        EXPECT_EQ(a.live, 0);
        return outcome{status, right, a.live == 0};
      });
    }
    {
      sparse_ptr s;
      ASSERT_EQ(tarvik_graph_sparse_rows(g.g, 0, r1, 4, &*cuts.min_value, nullptr, &s.s), TARVIK_OK);
      const auto entries = static_cast<std::size_t>(tarvik_sparse_entries(s.s));
      EXPECT_EQ(sweep("copying a result out", [&](std::int64_t refused, std::int64_t &made) {
                  std::vector<std::int64_t> indptr(static_cast<std::size_t>(r1) + 1), indices(entries);
                  std::vector<double> values(entries);
                  tarvik_status status;
                  {
                    refusing armed(refused, made);
                    status = tarvik_sparse_copy(s.s, indptr.data(), indices.data(), 8, values.data());
                  }
                  return outcome{status, std::equal(indptr.begin(), indptr.end(), want_rows.indptr.begin()), true};
                }),
                0);
    }

    if (!k.whole_matrix()) {
      // Its writers' scratch alone (the n*n buffer is beyond a test).
      sweep("a writer's scratch", [&](std::int64_t refused, std::int64_t &made) {
        writer_ptr w;
        tarvik_status s;
        {
          refusing armed(refused, made);
          s = tarvik_graph_matrix_writer(g.g, 3, &w.w);
        }
        return outcome{s, w.w != nullptr, w.w == nullptr};
      });
      continue;
    }

    // The whole matrix: by parts, through each writer, by the whole call,
    // and in place.
    sweep("the whole matrix by parts", [&](std::int64_t refused, std::int64_t &made) {
      std::vector<double> m(size * size, -7.0);
      tarvik_status s = TARVIK_OK;
      {
        refusing armed(refused, made);
        for (std::int32_t part = 0; part < 3 && s == TARVIK_OK; ++part) {
          s = tarvik_graph_write_matrix(g.g, m.data(), part, 3, nullptr);
        }
      }
      // A part refused may leave the parts before it written.
      return outcome{s, same(m, want), true};
    });
    for (const std::int32_t buffer : {TARVIK_BUFFER_ANY, TARVIK_BUFFER_ZEROS, TARVIK_BUFFER_SOURCE}) {
      sweep("a writer over buffer state " + std::to_string(buffer), [&](std::int64_t refused, std::int64_t &made) {
        std::vector<double> m(size * size, buffer == TARVIK_BUFFER_ZEROS ? 0.0 : -7.0);
        const std::vector<double> before = m;
        writer_ptr w;
        tarvik_status s;
        {
          refusing armed(refused, made);
          s = tarvik_graph_matrix_writer_over(g.g, 3, buffer, &w.w);
        }
        if (s == TARVIK_OK) {
          for (std::int32_t part = 0; part < 3; ++part) EXPECT_EQ(tarvik_matrix_writer_write(w.w, m.data(), part, nullptr), TARVIK_OK);
        }
        return outcome{s, same(m, want), w.w == nullptr && same(m, before)};
      });
    }
    sweep("the whole matrix call on two threads", [&](std::int64_t refused, std::int64_t &made) {
      std::vector<double> m(size * size, -7.0);
      tarvik_status s;
      {
        refusing armed(refused, made);
        s = tarvik_graph_matrix(g.g, m.data(), TARVIK_BUFFER_ANY, &run);
      }
      return outcome{s, same(m, want), same(m, std::vector<double>(size * size, -7.0))};
    });
    if (!k.from_csr) {
      sweep("the similarity in place", [&](std::int64_t refused, std::int64_t &made) {
        std::vector<double> m = k.dense;
        tarvik_status s;
        {
          refusing armed(refused, made);
          s = tarvik_similarity_in_place(m.data(), k.n);
        }
        return outcome{s, same(m, want), same(m, k.dense)};
      });
    }
  }
}

}  // namespace
