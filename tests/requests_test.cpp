// The sparse query's forms through the whole call, bit for bit against the
// oracle: the top k with and without a tie key, the graph's own edges and
// the symmetric top-k, on every instruction set this machine has, counted
// by lists and by bit rows, with one worker and with several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/row_select.h"
#include "graph/sparse_cuts.h"
#include "graph/whole_calls.h"
#include "kernels/dispatch.h"
#include "support/graph_handles.h"
#include "support/kernel_choices.h"
#include "support/oracle.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using tarvik::kernels::isa_descriptor;
using tarvik::kernels::strategy;
using namespace tarvik::testing;

struct csr {
  std::int32_t n = 0;
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
};

// Each row p >= `quiet` picks up to `degree` random columns among those
// >= quiet, so the graph is asymmetric; rows below `quiet` pick none and
// are picked by none, so their rows are empty in every form.
csr asymmetric(std::int32_t n, std::int32_t degree, std::int32_t quiet, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  csr c;
  c.n = n;
  for (std::int32_t p = 0; p < n; ++p) {
    const auto picks = p < quiet ? 0 : static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(degree + 1));
    for (std::int32_t i = 0; i < picks; ++i) {
      c.indices.push_back(quiet + static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(n - quiet)));
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

// A cycle: row p's candidates p - 1 and p + 1 tie, as do p - 2 and p + 2.
csr ring(std::int32_t n) {
  csr c;
  c.n = n;
  for (std::int32_t p = 0; p < n; ++p) {
    c.indices.push_back((p + n - 1) % n);
    c.indices.push_back((p + 1) % n);
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

// Rows whose lists lie within 128 consecutive vertices beside rows whose
// lists spread wider: each row picks up to 10 columns from 63 below it to 64
// above, and every 5th row one more 200 above; rows 1 and 2 mod 11 pick
// only p + 127 or p + 128, the widest list of the first kind and the
// narrowest of the second. The picks make the graph asymmetric.
csr banded(std::int32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  csr c;
  c.n = n;
  for (std::int32_t p = 0; p < n; ++p) {
    std::vector<std::int32_t> picks;
    if (p % 11 == 1 || p % 11 == 2) {
      picks.push_back(p + 126 + p % 11);
    } else {
      for (auto i = rng() % 11; i > 0; --i) picks.push_back(p - 63 + static_cast<std::int32_t>(rng() % 128));
      if (p % 5 == 0) picks.push_back(p + 200);
    }
    for (const std::int32_t q : picks) {
      if (q >= 0 && q < n && q != p) c.indices.push_back(q);
    }
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

tarvik_status build(const isa_descriptor *isa, strategy how, const csr &c, tarvik_graph **out) {
  tarvik_graph_builder *b = nullptr;
  tarvik_status s = tarvik_graph_builder_csr(c.n, c.indptr.data(), c.indices.data(), nullptr, 1, &b);
  if (s != TARVIK_OK) return s;
  b->isa = isa;
  s = tarvik_graph_builder_read(b, 0, nullptr);
  if (s == TARVIK_OK) s = tarvik::graph::finish(*b, *out, how);
  tarvik_graph_builder_free(b);
  return s;
}

// A form of the query, and the oracle's cuts for it.
struct form {
  std::int64_t top_k = -1;
  std::optional<double> min_value;
  int keys = 0;  // 0: none; 1: the columns reversed; 2: coarse keys, many equal
  bool edges_only = false;
  bool symmetric = false;
};
std::string label(const form &f) {
  return "top_k " + std::to_string(f.top_k) + (f.min_value ? " min " + std::to_string(*f.min_value) : "") +
         " keys " + std::to_string(f.keys) + (f.edges_only ? " edges_only" : "") + (f.symmetric ? " symmetric" : "");
}

std::vector<std::int32_t> keys_of(int keys, std::int32_t n) {
  std::vector<std::int32_t> k(static_cast<std::size_t>(keys == 0 ? 0 : n));
  for (std::int32_t q = 0; q < static_cast<std::int32_t>(k.size()); ++q) k[static_cast<std::size_t>(q)] = keys == 1 ? n - q : q / 4;
  return k;
}

oracle::sparse want(const oracle::neighbourhoods &sets, const form &f, const std::vector<std::int32_t> &keys) {
  oracle::cuts c;
  c.top_k = f.top_k;
  c.min_value = f.min_value;
  c.tie_key = keys;
  c.own_edges = f.edges_only;
  const auto n = static_cast<std::int32_t>(sets.size());
  return f.symmetric && (f.top_k >= 0 || f.edges_only) ? oracle::symmetric(sets, c)
                                                       : oracle::sparse_rows(sets, 0, n, c);
}

tarvik_status query(const tarvik_graph *g, std::int32_t r0, std::int32_t r1, const form &f,
                    const std::vector<std::int32_t> &keys, std::int32_t workers, tarvik_sparse **out) {
  tarvik_sparse_query q;
  tarvik_sparse_query_init(&q);
  q.top_k = f.top_k;
  const double min_value = f.min_value.value_or(0.0);
  q.min_value = f.min_value ? &min_value : nullptr;
  q.tie_key = keys.empty() ? nullptr : keys.data();
  q.edges_only = f.edges_only;
  q.symmetric = f.symmetric;
  tarvik_run run;
  tarvik_run_init(&run);
  run.workers = workers;
  return tarvik_graph_sparse(g, r0, r1, &q, &run, out, nullptr);
}

// The forms of the small graphs: every cut alone and together, each of the
// selection's ways (one best, k up to 16, more than 16, more than a row
// has), with each kind of key, for all pairs and for own edges, plain and
// symmetric.
std::vector<form> small_forms() {
  std::vector<form> forms;
  const std::pair<std::int64_t, std::optional<double>> cuts[] = {
      {-1, {}}, {0, {}}, {1, {}}, {3, {}}, {15, {}}, {20, {}}, {500, {}}, {15, 0.05}, {1, 0.2}, {-1, 0.1}};
  for (const auto &[top_k, min_value] : cuts) {
    // Keys matter only where a top k chooses, and a symmetric form only
    // with a top k: the others once.
    for (int keys = 0; keys <= (top_k > 0 ? 2 : 0); ++keys) {
      for (bool edges_only : {false, true}) {
        for (bool symmetric : {false, true}) {
          if (!symmetric || top_k > 0 || keys == 0) forms.push_back({top_k, min_value, keys, edges_only, symmetric});
        }
      }
    }
  }
  return forms;
}

struct way {
  const isa_descriptor *isa;
  strategy how;
};
void PrintTo(const way &w, std::ostream *os) { *os << w.isa->name << " " << strategy_label(w.how); }
std::vector<way> ways() {
  std::vector<way> out;
  for (const isa_descriptor *isa : built_isas()) {
    for (strategy how : {strategy::sparse, strategy::dense}) out.push_back({isa, how});
  }
  return out;
}
std::string way_name(const ::testing::TestParamInfo<way> &info) {
  std::string name = isa_label(info.param.isa) + "_" + strategy_label(info.param.how);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class SparseForms : public ::testing::TestWithParam<way> {
 protected:
  void SetUp() override {
    if (!tarvik::kernels::supported(*GetParam().isa)) {
      GTEST_SKIP() << GetParam().isa->name << " is built, but this CPU cannot run it";
    }
  }

  // Every form on graph c (named `name`) with each worker count, against
  // the oracle, whose answers are kept for the other ways; the handle counts
  // as the parameter says.
  void check(const std::string &name, const csr &c, const std::vector<form> &forms,
             std::initializer_list<std::int32_t> workers) {
    static std::map<std::string, oracle::sparse> answers;
    graph_ptr h;
    ASSERT_EQ(build(GetParam().isa, GetParam().how, c, &h.g), TARVIK_OK);
    ASSERT_EQ(tarvik_graph_dense_counting(h.g), GetParam().how == strategy::dense ? 1 : 0);
    const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), nullptr);
    for (const form &f : forms) {
      const std::vector<std::int32_t> keys = keys_of(f.keys, c.n);
      const std::string key = name + " " + label(f);
      if (answers.count(key) == 0) answers[key] = want(sets, f, keys);
      const oracle::sparse &expected = answers[key];
      for (const std::int32_t w : workers) {
        SCOPED_TRACE(label(f) + " workers " + std::to_string(w));
        sparse_ptr got;
        ASSERT_EQ(query(h.g, 0, c.n, f, keys, w, &got.s), TARVIK_OK);
        EXPECT_EQ(oracle::difference(read_sparse(got.s), expected), "");
      }
    }
  }
};

TEST_P(SparseForms, SmallGraphsGiveTheOraclesBits) {
  // Empty rows, rows of fewer candidates than k, and rows of many. (Fewer
  // than 256 rows make one block, whatever the workers: the blocks and
  // threads are the next test's.)
  check("asymmetric", asymmetric(200, 12, 5, 3), small_forms(), {1});
  // Ties at the k-th place: of p - 1 and p + 1 one is kept by top_k = 1,
  // the lower column, or with keys the lower key.
  check("ring", ring(40), small_forms(), {1});
}

// A graph of several blocks (of at least 256 rows) on several threads: the
// symmetric union is formed across the blocks' results.
TEST_P(SparseForms, BlocksOnThreadsGiveTheOraclesBits) {
  const std::vector<form> forms = {{15, {}, 0, false, true}, {3, {}, 1, false, true}, {2, 0.05, 2, true, true},
                                   {-1, {}, 0, true, false}};
  const csr c = asymmetric(600, 6, 7, 5);
  check("blocks", c, forms, {1, 2, 8});
  // Which is so: with 8 workers the rows are cut into blocks, on threads.
  graph_ptr h;
  ASSERT_EQ(build(GetParam().isa, GetParam().how, c, &h.g), TARVIK_OK);
  tarvik_run r;
  tarvik_run_init(&r);
  r.workers = 8;
  tarvik::graph::run_settings run;
  ASSERT_EQ(tarvik::graph::read_run(&r, run), TARVIK_OK);
  tarvik::graph::sparse_query_settings q;
  q.top_k = 15;
  q.symmetric = true;
  tarvik::graph::whole_call_report report;
  sparse_ptr out;
  ASSERT_EQ(tarvik::graph::sparse_range(*h.g, 0, 600, q, run, &out.s, nullptr, &report), TARVIK_OK);
  EXPECT_GT(report.blocks, 1u);
  EXPECT_GT(report.threads, 1u);
}

// The graph's own edges of rows counted from bit windows and from marks,
// pairs of each kind and of both, on several threads and in one block of
// rows past the first chunk of 4096 (a count kept for a later row is kept
// only within a chunk).
TEST_P(SparseForms, OwnEdgesOfBandedRowsGiveTheOraclesBits) {
  if (GetParam().how == strategy::dense) GTEST_SKIP() << "own edges of a dense handle are read from its rows";
  const csr c = banded(5000, 13);
  const std::vector<form> forms = {{-1, {}, 0, true, false}, {4, {}, 2, true, false}, {3, {}, 0, true, true}};
  check("banded", c, forms, {4});
  graph_ptr h;
  ASSERT_EQ(build(GetParam().isa, GetParam().how, c, &h.g), TARVIK_OK);
  const oracle::neighbourhoods sets = oracle::from_csr(c.n, c.indptr.data(), c.indices.data(), nullptr);
  std::size_t narrow = 0;
  for (const auto &set : sets) narrow += set.back() - set.front() < 128;
  EXPECT_GT(narrow, 2000u);
  EXPECT_LT(narrow, 4500u);
  tarvik::graph::row_cuts cuts;
  cuts.edges_only = true;
  sparse_ptr whole;
  ASSERT_EQ(tarvik::graph::sparse_rows(*h.g, 0, static_cast<std::size_t>(c.n), cuts, whole.s), TARVIK_OK);
  EXPECT_EQ(oracle::difference(read_sparse(whole.s), want(sets, {-1, {}, 0, true, false}, {})), "");
}

INSTANTIATE_TEST_SUITE_P(EveryWay, SparseForms, ::testing::ValuesIn(ways()), way_name);

// The forms change the result where the graph says they must: the union
// adds entries that one side's top k left out, own edges leave out pairs
// that share a neighbour but are no edge, and keys change which ties win.
TEST(SparseFormsSeen, EachFormChangesTheResult) {
  const csr c = asymmetric(200, 12, 5, 3);
  graph_ptr h;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), nullptr, &h.g), TARVIK_OK);
  const auto entries = [&](const form &f, int keys) {
    sparse_ptr r;
    EXPECT_EQ(query(h.g, 0, c.n, f, keys_of(keys, c.n), 2, &r.s), TARVIK_OK);
    return read_sparse(r.s);
  };
  EXPECT_GT(entries({3, {}, 0, false, true}, 0).indices.size(), entries({3, {}, 0, false, false}, 0).indices.size());
  EXPECT_LT(entries({-1, {}, 0, true, false}, 0).indices.size(), entries({-1, {}, 0, false, false}, 0).indices.size());
  const csr r = ring(40);
  graph_ptr rh;
  ASSERT_EQ(tarvik_graph_from_csr(r.n, r.indptr.data(), r.indices.data(), nullptr, &rh.g), TARVIK_OK);
  sparse_ptr by_column, by_key;
  ASSERT_EQ(query(rh.g, 0, r.n, {1, {}, 0, false, false}, {}, 1, &by_column.s), TARVIK_OK);
  ASSERT_EQ(query(rh.g, 0, r.n, {1, {}, 1, false, false}, keys_of(1, r.n), 1, &by_key.s), TARVIK_OK);
  EXPECT_EQ(tarvik_sparse_indices(by_column.s)[5], 4);  // row 5: columns 4 and 6 tie
  EXPECT_EQ(tarvik_sparse_indices(by_key.s)[5], 6);     // the reversed keys prefer 6
}

// With more blocks than the union gathers receivers in groups, each block
// takes its own rows of its group's parts: the result is the one of a few
// blocks (one per group, against the oracle above).
TEST(SparseFormsSeen, ManyBlocksGiveTheBitsOfFew) {
  const csr c = banded(20000, 17);
  graph_ptr h;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), nullptr, &h.g), TARVIK_OK);
  for (const form &f : {form{3, {}, 0, false, true}, form{-1, {}, 0, true, true}}) {
    SCOPED_TRACE(label(f));
    tarvik_run r;
    tarvik_run_init(&r);
    r.workers = 40;
    tarvik::graph::run_settings run;
    ASSERT_EQ(tarvik::graph::read_run(&r, run), TARVIK_OK);
    tarvik::graph::sparse_query_settings q;
    q.top_k = f.top_k;
    q.edges_only = f.edges_only;
    q.symmetric = true;
    tarvik::graph::whole_call_report report;
    sparse_ptr many, few;
    ASSERT_EQ(tarvik::graph::sparse_range(*h.g, 0, static_cast<std::size_t>(c.n), q, run, &many.s, nullptr, &report),
              TARVIK_OK);
    EXPECT_GT(report.blocks, 64u);
    ASSERT_EQ(query(h.g, 0, c.n, f, {}, 1, &few.s), TARVIK_OK);
    EXPECT_EQ(oracle::difference(read_sparse(many.s), read_sparse(few.s)), "");
  }
}

// One row's cut straight through the selection, bit for bit against a
// plain reference (stable sort by value, then key; the top k; back in
// column order), with each instruction set's passes: rows around the sizes
// where the passes change their way (a row of k, of the 32 groups of the
// floor, of a block of 8), values of every kind (distinct, a few levels so
// that ties fall at the k-th place, all equal, rising then falling as a
// ring's do, the extremes of the positive doubles), each kind of key, with
// and without a threshold; nothing past the row is written.
struct cut_case {
  std::int64_t top_k;
  std::optional<double> min_value;
  int keys;  // 0: none; 1: the columns reversed; 2: coarse; 3: a few values
};

std::vector<std::int32_t> select_keys(int keys, std::int32_t n) {
  std::vector<std::int32_t> k(static_cast<std::size_t>(keys == 0 ? 0 : n));
  for (std::int32_t q = 0; q < static_cast<std::int32_t>(k.size()); ++q) {
    k[static_cast<std::size_t>(q)] = keys == 1 ? n - q : keys == 2 ? q / 4 : (q * 7) % 5;
  }
  return k;
}

std::vector<std::size_t> reference_cut(const std::vector<std::int32_t> &cols, const std::vector<double> &values,
                                       const cut_case &c, const std::vector<std::int32_t> &keys) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!c.min_value || values[i] >= *c.min_value) kept.push_back(i);
  }
  const auto key = [&](std::size_t i) { return keys.empty() ? cols[i] : keys[static_cast<std::size_t>(cols[i])]; };
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return values[a] != values[b] ? values[a] > values[b] : key(a) < key(b);
  });
  if (kept.size() > static_cast<std::size_t>(c.top_k)) kept.resize(static_cast<std::size_t>(c.top_k));
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A row of `count` candidates: columns ascending among n, values of `kind`.
void make_row(std::size_t count, int kind, std::int32_t n, std::mt19937_64 &rng, std::vector<std::int32_t> &cols,
              std::vector<double> &values) {
  std::vector<std::int32_t> all(static_cast<std::size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), rng);
  cols.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  std::sort(cols.begin(), cols.end());
  values.resize(count);
  const double specials[] = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(), 1.0, 0.5};
  for (std::size_t i = 0; i < count; ++i) {
    const auto u = static_cast<double>(rng() % 1000000 + 1) / 1000000.0;
    switch (kind) {
      case 0: values[i] = u; break;
      case 1: values[i] = static_cast<double>(rng() % 6 + 1) / 8.0; break;  // few levels: many ties
      case 2: values[i] = 0.25; break;
      case 3: {  // rising to the middle, then falling, with noise
        const double d = static_cast<double>(i < count / 2 ? i : count - i);
        values[i] = (d + static_cast<double>(rng() % 8)) / static_cast<double>(count + 8);
        break;
      }
      default: values[i] = specials[rng() % std::size(specials)]; break;
    }
  }
}

TEST(RowSelect, EveryPassGivesTheReferenceBits) {
  constexpr std::int32_t n = 2048;
  const std::size_t counts[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 34, 40, 63, 64, 65, 95, 118, 129, 300, 1500};
  std::vector<cut_case> cases;
  for (const std::int64_t top_k : {1, 2, 3, 7, 15, 16, 31, 32, 33, 70, 200}) {
    for (const std::optional<double> min_value : {std::optional<double>{}, std::optional<double>{0.4}}) {
      for (int keys = 0; keys <= 3; ++keys) cases.push_back({top_k, min_value, keys});
    }
  }
  for (const isa_descriptor *isa : built_isas()) {
    SCOPED_TRACE(isa->name);
    if (!tarvik::kernels::supported(*isa)) continue;
#if defined(__x86_64__)
    const std::string passes = std::string(isa->name) == "avx512" ? "avx512" : "plain";
#else
    const std::string passes = "plain";
#endif
    std::mt19937_64 rng(11);
    std::vector<std::int32_t> cols, got_cols;
    std::vector<double> values, got_values;
    for (const cut_case &c : cases) {
      SCOPED_TRACE("top_k " + std::to_string(c.top_k) + (c.min_value ? " min" : "") + " keys " +
                   std::to_string(c.keys));
      const std::vector<std::int32_t> keys = select_keys(c.keys, n);
      const double min_value = c.min_value.value_or(0.0);
      tarvik::graph::row_select select;
      ASSERT_TRUE(select.configure(c.top_k, c.min_value ? &min_value : nullptr, keys.empty() ? nullptr : keys.data(),
                                   n, *isa));
      ASSERT_EQ(select.passes(), passes);
      for (const std::size_t count : counts) {
        for (int kind = 0; kind <= 4; ++kind) {
          make_row(count, kind, n, rng, cols, values);
          // Past the row, marks that the cut must leave.
          got_cols = cols;
          got_values = values;
          got_cols.resize(count + 8, -7);
          got_values.resize(count + 8, -7.0);
          const std::size_t kept = select.cut(got_cols.data(), got_values.data(), count);
          for (std::size_t j = count; j < count + 8; ++j) {
            ASSERT_EQ(got_cols[j], -7) << "count " << count << " kind " << kind;
            ASSERT_EQ(got_values[j], -7.0) << "count " << count << " kind " << kind;
          }
          const std::vector<std::size_t> want = reference_cut(cols, values, c, keys);
          ASSERT_EQ(kept, want.size()) << "count " << count << " kind " << kind;
          for (std::size_t j = 0; j < kept; ++j) {
            ASSERT_EQ(got_cols[j], cols[want[j]]) << "count " << count << " kind " << kind << " place " << j;
            ASSERT_EQ(std::memcmp(&got_values[j], &values[want[j]], sizeof(double)), 0);
          }
        }
      }
    }
  }
}

TEST(SparseFormsErrors, AreRefused) {
  const csr c = ring(40);
  graph_ptr h;
  ASSERT_EQ(tarvik_graph_from_csr(c.n, c.indptr.data(), c.indices.data(), nullptr, &h.g), TARVIK_OK);
  tarvik_sparse *out = nullptr;
  // Symmetric: whole graphs only.
  EXPECT_EQ(query(h.g, 0, 39, {5, {}, 0, false, true}, {}, 1, &out), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(query(h.g, 1, 40, {5, {}, 0, false, true}, {}, 1, &out), TARVIK_BAD_ARGUMENT);
  tarvik_sparse_query q;
  tarvik_run run;
  tarvik_run_init(&run);
  for (const auto &[edges_only, symmetric] : {std::pair{2, 0}, std::pair{-1, 0}, std::pair{0, 2}}) {
    tarvik_sparse_query_init(&q);
    q.edges_only = edges_only;
    q.symmetric = symmetric;
    EXPECT_EQ(tarvik_graph_sparse(h.g, 0, 40, &q, &run, &out, nullptr), TARVIK_BAD_ARGUMENT);
  }
  // A misaligned tie key.
  std::vector<std::int32_t> keys(41);
  tarvik_sparse_query_init(&q);
  q.top_k = 1;
  q.tie_key = reinterpret_cast<const std::int32_t *>(reinterpret_cast<const char *>(keys.data()) + 1);
  EXPECT_EQ(tarvik_graph_sparse(h.g, 0, 40, &q, &run, &out, nullptr), TARVIK_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // A caller that knows only the first fields gets the defaults for the rest.
  tarvik_sparse_query_init(&q);
  q.top_k = 1;
  q.tie_key = reinterpret_cast<const std::int32_t *>(1);  // past the size: never read
  q.edges_only = 7;
  q.size = offsetof(tarvik_sparse_query, tie_key);
  sparse_ptr old, plain;
  ASSERT_EQ(tarvik_graph_sparse(h.g, 0, 40, &q, &run, &old.s, nullptr), TARVIK_OK);
  ASSERT_EQ(query(h.g, 0, 40, {1, {}, 0, false, false}, {}, 1, &plain.s), TARVIK_OK);
  EXPECT_EQ(oracle::difference(read_sparse(old.s), read_sparse(plain.s)), "");
}

}  // namespace
