// libFuzzer target of the graph library: the input bytes choose a graph of
// order up to 200, dense or CSR in its awkward forms (entries stored twice,
// rows out of order, self-loops, stored non-neighbours, NaN, -0.0,
// subnormals, asymmetry, no values; now and then an offset or an index that
// the builder must refuse), a builder sequence (parts, the order of reads and
// links, on one thread or two, and misuse: a part read twice or out of range,
// a link out of turn, a link after finishing, a second finish; or the
// whole build call), an
// instruction set and a way of counting, a floating-point environment (the
// thread's own, or one handed to each call), an allocation to refuse, and a
// run of queries: dense rows of any range and stride, the whole matrix by
// parts and through a writer in each buffer state, sparse rows with top_k
// and min_value, partition and work, the whole calls on one thread or two
// (the sparse one with tie keys, the graph's own edges, the symmetric top-k
// and a caller's allocator), and queries and counts that must be refused.
// Every result is compared bit for bit with the oracle (support/oracle.h),
// every status with what the header promises, the caller's floating-point
// controls after each call, and the heap's blocks at the end; any difference
// stops the fuzzer.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
#include "support/fp_environment.h"
#include "support/graph_handles.h"
#include "support/fuzz_bytes.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "support/oracle.h"
#include "support/sparse_result.h"
#include "tarvik_graph.h"

namespace {

using namespace tarvik::testing;
using tarvik::kernels::isa_descriptor;
using tarvik::kernels::strategy;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("graph_fuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  __builtin_trap();
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Entries of every sort: the low bits pick the value, the high bits against
// the density whether it is a neighbour (above zero) or not.
double entry(std::uint8_t b, std::uint8_t density) {
  const double positive[8] = {1.0, 0.5, 5e-324, 2.5e-310, inf, 1e300, 1e-300, 3.0};
  const double other[8] = {0.0, -0.0, nan, -nan, -1.0, -5e-324, -inf, 0.0};
  const bool neighbour = (b >> 4) * 16 < density;
  return neighbour ? positive[b & 7] : other[b & 7];
}

// The input graph and what building it must report.
struct input_graph {
  bool dense = true;
  std::int32_t n = 0;
  std::vector<double> m;  // dense
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  bool values_given = true;
  tarvik_status at_creation = TARVIK_OK;  // BAD_OFFSETS for broken offsets
  std::vector<char> bad_row;              // rows holding an index out of range
};

input_graph make_graph(byte_source &in, std::int32_t n) {
  input_graph g;
  g.n = n;
  const std::uint8_t form = in.next();
  g.dense = (form & 1) != 0;
  const bool symmetric = (form & 2) != 0;
  const std::uint8_t density = in.next();
  const auto size = static_cast<std::size_t>(n);
  if (g.dense) {
    g.m.resize(size * size);
    for (std::size_t p = 0; p < size; ++p) {
      for (std::size_t q = 0; q < size; ++q) {
        g.m[p * size + q] = symmetric && q < p ? g.m[q * size + p] : entry(in.next(), density);
      }
    }
    return g;
  }
  // CSR: each row's entries from a dense draw, each stored one to three
  // times (the copies may be non-neighbours), some non-neighbours stored,
  // the row shuffled or not.
  g.values_given = (form & 4) == 0;
  g.bad_row.assign(size, 0);
  g.indptr.push_back(0);
  std::vector<double> drawn(size * size);
  for (std::size_t p = 0; p < size; ++p) {
    for (std::size_t q = 0; q < size; ++q) {
      drawn[p * size + q] = symmetric && q < p ? drawn[q * size + p] : entry(in.next(), density);
    }
  }
  for (std::size_t p = 0; p < size; ++p) {
    const std::size_t first = g.indices.size();
    for (std::size_t q = 0; q < size; ++q) {
      const double v = drawn[p * size + q];
      const std::uint8_t how = in.next();
      // Without values every stored entry is a neighbour: store only those.
      const bool store = g.values_given ? (v > 0.0 || (how & 3) == 0 || p == q) : v > 0.0;
      if (!store) continue;
      g.indices.push_back(static_cast<std::int32_t>(q));
      g.values.push_back(v);
      if (g.values_given && (how & 12) == 0) {
        g.indices.push_back(static_cast<std::int32_t>(q));
        g.values.push_back(entry(in.next(), 0));  // a copy that is no neighbour
      }
      if ((how & 48) == 0) {
        g.indices.push_back(static_cast<std::int32_t>(q));
        g.values.push_back(v);
      }
    }
    if (in.next() & 1) {
      for (std::size_t i = g.indices.size(); i > first + 1; --i) {
        const std::size_t j = first + in.next() % (i - first);
        std::swap(g.indices[i - 1], g.indices[j]);
        std::swap(g.values[i - 1], g.values[j]);
      }
    }
    g.indptr.push_back(static_cast<std::int64_t>(g.indices.size()));
  }
  // Now and then an input the builder must refuse.
  const std::uint8_t fault = in.next();
  if (fault % 16 == 0 && !g.indices.empty()) {
    const std::size_t at = (static_cast<std::size_t>(in.next16()) << 8 | in.next()) % g.indices.size();
    g.indices[at] = (fault & 16) != 0 ? -1 : n;
    std::size_t row = 0;
    while (g.indptr[row + 1] <= static_cast<std::int64_t>(at)) ++row;
    g.bad_row[row] = 1;
  } else if (fault % 16 == 1 && !g.indices.empty()) {
    const std::size_t p = in.next() % (size + 1);
    if (p == 0) {
      g.indptr[0] = 1;
    } else if (g.indptr[p] > 0) {
      g.indptr[p] = g.indptr[p - 1] - 1;
    } else {
      g.indptr[0] = -1;
    }
    g.at_creation = TARVIK_BAD_OFFSETS;
  }
  if (!g.values_given) g.values.clear();
  return g;
}

// The floating-point environment of the input: put in place for all of it
// (the calls given none), or only around the oracle, the calls given it as
// a captured value.
struct environment {
  fp_environment chosen{};
  bool handed = false;  // given to each call
  tarvik_fp_env captured{};
  const tarvik_fp_env *arg() const { return handed ? &captured : nullptr; }
  template <class F>
  auto in_it(F f) const {
    if (!handed) return f();
    scoped_environment scope(chosen);
    return f();
  }
};

// Runs a library call, checks that the thread's floating-point controls
// came back as they were, and returns its status.
template <class F>
tarvik_status call(const char *what, F f) {
  const fp_controls before = read_controls();
  const tarvik_status s = f();
  if (!(read_controls() == before)) fail("%s changed the floating-point controls", what);
  return s;
}

// The one refused allocation of an input: a status of TARVIK_OUT_OF_MEMORY
// is accepted once, while it is armed.
struct refusal {
  bool armed = false;
  bool seen = false;
  bool accept(tarvik_status s) {
    if (s != TARVIK_OUT_OF_MEMORY || !armed || seen) return false;
    seen = true;
    return true;
  }
};

void expect_status(const char *what, tarvik_status got, tarvik_status want) {
  if (got != want) fail("%s: status %d (%s), want %d (%s)", what, got, tarvik_status_message(got), want,
                        tarvik_status_message(want));
}

// The builder's promises, kept as the calls are made: a part's read
// status, which parts are linked, whether it finished.
struct builder_model {
  std::vector<int> status;  // -1: unread
  std::vector<char> linked;
  bool finished = false;
  std::vector<tarvik_status> part_fault;  // what reading each part must give

  explicit builder_model(std::size_t parts) : status(parts, -1), linked(parts, 0), part_fault(parts, TARVIK_OK) {}
  bool in_range(std::int32_t part) const { return part >= 0 && static_cast<std::size_t>(part) < status.size(); }
  // Unread or failed parts, the first of them deciding.
  std::optional<tarvik_status> unfinished_reads() const {
    for (int s : status) {
      if (s < 0) return TARVIK_BAD_STATE;
      if (s != TARVIK_OK) return static_cast<tarvik_status>(s);
    }
    return std::nullopt;
  }
  tarvik_status read(std::int32_t part) {
    if (!in_range(part)) return TARVIK_BAD_ARGUMENT;
    auto &s = status[static_cast<std::size_t>(part)];
    if (s >= 0) return TARVIK_BAD_STATE;
    s = part_fault[static_cast<std::size_t>(part)];
    return static_cast<tarvik_status>(s);
  }
  tarvik_status link(std::int32_t part) {
    if (!in_range(part)) return TARVIK_BAD_ARGUMENT;
    if (finished || linked[static_cast<std::size_t>(part)]) return TARVIK_BAD_STATE;
    if (auto s = unfinished_reads()) return *s;
    linked[static_cast<std::size_t>(part)] = 1;
    return TARVIK_OK;
  }
  tarvik_status finish() {
    if (auto s = unfinished_reads()) return *s;
    const auto count = static_cast<std::size_t>(std::count(linked.begin(), linked.end(), 1));
    if (finished || (count != 0 && count != linked.size())) return TARVIK_BAD_STATE;
    finished = true;
    return TARVIK_OK;
  }
};


// A builder of the input, driven through a sequence that the bytes choose;
// the handle when the sequence finished it, else null (and every status as
// the model says). `source` is the dense matrix the builder reads.
tarvik_graph *build(byte_source &in, const input_graph &graph, const double *source, const environment &env,
                    refusal &refused, const std::vector<const isa_descriptor *> &isas) {
  const std::int32_t most = std::max(graph.n, 1);
  const std::uint8_t how_many = in.next();
  std::int32_t parts = 1 + how_many % std::min(most, 6);
  if (how_many % 32 == 31) parts = most;
  if (how_many % 64 == 30) parts = (how_many & 64) != 0 ? 0 : most + 1;  // refused
  if (how_many % 64 == 29) {
    // The whole build call, on one thread or two, in the input's environment.
    tarvik_run run;
    tarvik_run_init(&run);
    run.workers = 1 + (how_many >> 6) % 2;
    run.env = env.arg();
    tarvik_graph *g = nullptr;
    const tarvik_status s = call("the whole build call", [&] {
      return graph.dense ? tarvik_graph_build_dense(source, graph.n, &run, &g)
                         : tarvik_graph_build_csr(graph.n, graph.indptr.data(), graph.indices.data(),
                                                  graph.values_given ? graph.values.data() : nullptr, &run, &g);
    });
    if (refused.accept(s)) {
      if (g != nullptr) fail("the whole build call refused memory but gave a handle");
      return nullptr;
    }
    const bool bad_index = std::any_of(graph.bad_row.begin(), graph.bad_row.end(), [](char bad) { return bad != 0; });
    expect_status("the whole build call", s,
                  graph.at_creation != TARVIK_OK ? graph.at_creation : bad_index ? TARVIK_INDEX_OUT_OF_RANGE : TARVIK_OK);
    if (s != TARVIK_OK && g != nullptr) fail("a failed build call gave a handle");
    return g;
  }
  builder_ptr b;
  tarvik_status s = call("builder", [&] {
    return graph.dense ? tarvik_graph_builder_dense(source, graph.n, parts, &b.b)
                       : tarvik_graph_builder_csr(graph.n, graph.indptr.data(), graph.indices.data(),
                                                  graph.values_given ? graph.values.data() : nullptr, parts, &b.b);
  });
  if (refused.accept(s)) return nullptr;
  if (parts < 1 || parts > most) {
    expect_status("a builder of a part count out of range", s, TARVIK_BAD_ARGUMENT);
    return nullptr;
  }
  expect_status("making the builder", s, graph.at_creation);
  if (s != TARVIK_OK) return nullptr;
  b.b->isa = isas[in.next() % isas.size()];
  // Automatic, dense or sparse (a way of counting is asked for only where
  // there is a row to count).
  const auto requested = graph.n > 0 ? all_strategies[in.next() % std::size(all_strategies)] : strategy::automatic;

  builder_model model(static_cast<std::size_t>(parts));
  for (std::int32_t i = 0; i < parts; ++i) {
    const auto r0 = static_cast<std::size_t>(b.b->bounds[static_cast<std::size_t>(i)]);
    const auto r1 = static_cast<std::size_t>(b.b->bounds[static_cast<std::size_t>(i) + 1]);
    if (r0 > r1 || r1 > static_cast<std::size_t>(graph.n)) fail("part %d has rows %zu..%zu", i, r0, r1);
    for (std::size_t p = r0; !graph.dense && p < r1; ++p) {
      if (graph.bad_row[p]) model.part_fault[static_cast<std::size_t>(i)] = TARVIK_INDEX_OUT_OF_RANGE;
    }
  }

  // Two threads read alternate parts at once (each handed the environment,
  // as a worker must be); or the calling thread reads them in a shuffled
  // order among the other steps.
  std::vector<std::int32_t> order(static_cast<std::size_t>(parts));
  for (std::int32_t i = 0; i < parts; ++i) order[static_cast<std::size_t>(i)] = i;
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[in.next() % i]);
  const std::uint8_t plan = in.next();
  const bool link = (plan & 1) != 0;
  std::size_t next_read = 0, next_link = 0;
  if ((plan & 6) == 6 && parts > 1) {
    std::vector<tarvik_status> got(static_cast<std::size_t>(parts));
    tarvik_fp_env handed = env.captured;
    if (!env.handed) tarvik_fp_env_capture(&handed);
    auto reader = [&](std::size_t first) {
      for (std::size_t i = first; i < order.size(); i += 2) {
        got[i] = tarvik_graph_builder_read(b.b, order[i], &handed);
      }
    };
    std::thread other(reader, 1);
    reader(0);
    other.join();
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (refused.accept(got[i])) return nullptr;
      expect_status("a part read on two threads", got[i], model.read(order[i]));
    }
    next_read = order.size();
  }
  const bool misuse = (plan & 24) != 0;
  tarvik_graph *out = nullptr;
  graph_ptr finished;
  for (int step = 0; step < 4 * parts + 8; ++step) {
    const std::uint8_t what = misuse ? in.next() : 0;
    std::int32_t part = 0;
    enum { read_step, link_step, finish_step } kind;
    if (what % 8 < 5) {
      // The next step of a proper sequence.
      if (next_read < order.size()) {
        kind = read_step;
        part = order[next_read++];
      } else if (link && next_link < order.size() && !model.finished) {
        kind = link_step;
        part = order[order.size() - 1 - next_link++];
      } else {
        kind = finish_step;
      }
    } else {
      kind = what % 8 == 5 ? read_step : what % 8 == 6 ? link_step : finish_step;
      part = static_cast<std::int32_t>(in.next() % (parts + 2)) - 1;
    }
    if (kind == read_step) {
      const tarvik_status got =
          call("read", [&] { return tarvik_graph_builder_read(b.b, part, env.arg()); });
      if (refused.accept(got)) return nullptr;
      expect_status("read", got, model.read(part));
    } else if (kind == link_step) {
      const tarvik_status got = call("link", [&] { return tarvik_graph_builder_link(b.b, part); });
      if (refused.accept(got)) return nullptr;
      expect_status("link", got, model.link(part));
    } else {
      tarvik_graph *g = nullptr;
      const bool first = !model.finished;
      const tarvik_status got = call("finish", [&] {
        return first && requested != strategy::automatic ? tarvik::graph::finish(*b.b, g, requested)
                                                         : tarvik_graph_builder_finish(b.b, &g);
      });
      if (refused.accept(got)) return nullptr;
      expect_status("finish", got, model.finish());
      if (got == TARVIK_OK && !first) fail("a second finish gave a handle");
      if (got != TARVIK_OK && g != nullptr) fail("a failed finish gave a handle");
      if (got == TARVIK_OK) {
        finished.g = g;
        if (requested != strategy::automatic &&
            tarvik_graph_dense_counting(g) != (requested == strategy::dense ? 1 : 0)) {
          fail("asked to count %s, the handle counts otherwise", strategy_label(requested));
        }
      }
      if (!misuse && (got == TARVIK_OK || model.unfinished_reads())) break;
    }
  }
  out = finished.g;
  finished.g = nullptr;
  return out;
}

// The counting work of rows [r0, r1), from the oracle's sets.
std::int64_t oracle_work(const oracle::neighbourhoods &sets, std::int32_t r0, std::int32_t r1) {
  std::vector<std::int64_t> in_degree(sets.size(), 0);
  for (const auto &set : sets) {
    for (std::int32_t r : set) ++in_degree[static_cast<std::size_t>(r)];
  }
  std::int64_t work = 0;
  for (std::int32_t p = r0; p < r1; ++p) {
    for (std::int32_t r : sets[static_cast<std::size_t>(p)]) work += in_degree[static_cast<std::size_t>(r)];
  }
  return work;
}

std::pair<std::int32_t, std::int32_t> row_range(byte_source &in, std::int32_t n) {
  const std::int32_t r0 = static_cast<std::int32_t>(in.next16() % static_cast<std::uint32_t>(n + 1));
  const std::int32_t r1 = r0 + static_cast<std::int32_t>(in.next16() % static_cast<std::uint32_t>(n - r0 + 1));
  return {r0, r1};
}

const double garbage = -7.25;

bool untouched(const std::vector<double> &buffer) {
  return std::all_of(buffer.begin(), buffer.end(),
                     [](double v) { return std::memcmp(&v, &garbage, sizeof v) == 0; });
}

void fuzz_queries(byte_source &in, const tarvik_graph *g, const input_graph &graph, std::vector<double> &source,
                  const oracle::neighbourhoods &sets, const environment &env, refusal &refused) {
  const std::int32_t n = graph.n;
  const auto size = static_cast<std::size_t>(n);
  const std::vector<double> whole = env.in_it([&] { return oracle::dense(sets); });
  bool source_kept = graph.dense;  // the builder's matrix, unchanged since
  const int queries = 1 + in.next() % 6;
  for (int query = 0; query < queries; ++query) {
    const std::uint8_t kind = in.next();
    switch (kind % 8) {
      case 0: {  // dense rows of any range, into rows wider than n
        const auto rows = row_range(in, n);
        const std::int32_t r0 = rows.first, r1 = rows.second;
        const std::size_t stride = size + in.next() % 3;
        std::vector<double> out(static_cast<std::size_t>(r1 - r0) * stride + 1, garbage);
        const tarvik_status s = call("dense rows", [&] {
          return tarvik_graph_dense_rows(g, r0, r1, out.data(), static_cast<std::int64_t>(stride), env.arg());
        });
        if (refused.accept(s)) {
          if (!untouched(out)) fail("dense rows refused memory but wrote");
          break;
        }
        expect_status("dense rows", s, TARVIK_OK);
        for (std::int32_t p = r0; p < r1; ++p) {
          const double *row = out.data() + static_cast<std::size_t>(p - r0) * stride;
          const std::string d =
              oracle::difference(std::span(row, size), std::span(whole).subspan(static_cast<std::size_t>(p) * size, size));
          if (!d.empty()) fail("dense rows %d..%d, row %d: %s", r0, r1, p, d.c_str());
          for (std::size_t q = size; q < stride; ++q) {
            if (std::memcmp(&row[q], &garbage, sizeof garbage) != 0) fail("dense rows wrote past n");
          }
        }
        if (std::memcmp(&out.back(), &garbage, sizeof garbage) != 0) fail("dense rows wrote past the rows");
        break;
      }
      case 1:
      case 2: {  // the whole matrix: by parts, or through a writer told what the buffer holds
        const std::int32_t most = std::max(n, 1);
        const std::int32_t parts = 1 + static_cast<std::int32_t>(in.next() % static_cast<unsigned>(std::min(most, 7)));
        const bool writer = kind % 6 == 2;
        const std::int32_t buffer = writer ? in.next() % 3 : TARVIK_BUFFER_ANY;
        // Over the builder's own matrix (as the header allows), or a buffer
        // holding what the state says (garbage for ANY, and for SOURCE,
        // which must then store every entry).
        const bool over_source = buffer != TARVIK_BUFFER_ZEROS && source_kept && (in.next() & 1);
        std::vector<double> scratch_buffer;
        if (!over_source) scratch_buffer.assign(size * size, buffer == TARVIK_BUFFER_ZEROS ? 0.0 : garbage);
        std::vector<double> &m = over_source ? source : scratch_buffer;
        writer_ptr w;
        if (writer) {
          const tarvik_status s = call("writer", [&] { return tarvik_graph_matrix_writer_over(g, parts, buffer, &w.w); });
          if (refused.accept(s)) {
            if (w.w != nullptr) fail("a writer refused memory but was handed out");
            break;
          }
          expect_status("writer", s, TARVIK_OK);
        }
        std::vector<std::int32_t> order(static_cast<std::size_t>(parts));
        for (std::int32_t i = 0; i < parts; ++i) order[static_cast<std::size_t>(i)] = i;
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[in.next() % i]);
        bool complete = true;
        for (std::int32_t part : order) {
          const tarvik_status s = call("write", [&] {
            return writer ? tarvik_matrix_writer_write(w.w, m.data(), part, env.arg())
                          : tarvik_graph_write_matrix(g, m.data(), part, parts, env.arg());
          });
          if (!writer && refused.accept(s)) {
            complete = false;
            continue;
          }
          expect_status(writer ? "writer's part" : "a part of the matrix", s, TARVIK_OK);
        }
        if (over_source) source_kept = false;
        if (!complete) break;  // (which entries a refused part left is not promised)
        const std::string d = oracle::difference(m, whole);
        if (!d.empty()) {
          fail("the whole matrix in %d parts (%s, buffer %d%s): %s", parts, writer ? "writer" : "by parts", buffer,
               over_source ? ", over the source" : "", d.c_str());
        }
        break;
      }
      case 3: {  // sparse rows through the cuts
        const auto rows = row_range(in, n);
        const std::int32_t r0 = rows.first, r1 = rows.second;
        const std::int64_t ks[] = {-1, -3, 0, 1, 2, 3, 5, n, std::numeric_limits<std::int64_t>::max()};
        const std::int64_t top_k = ks[in.next() % std::size(ks)];
        std::optional<double> min_value;
        const std::uint8_t cut = in.next();
        const double thresholds[] = {0.0, -0.0, -1.0, 0.25, 0.3, 0.5, inf, -inf, 5e-324, 1.0};
        if (cut % 4 == 1) min_value = thresholds[(cut >> 2) % std::size(thresholds)];
        if (cut % 4 >= 2 && r1 > r0 && n > 1) {
          // A value the rows hold, so that >= is told from >.
          const std::size_t at = (static_cast<std::size_t>(r0) + in.next() % static_cast<std::size_t>(r1 - r0)) * size +
                                 in.next() % size;
          min_value = whole[at];
        }
        sparse_ptr out;
        const tarvik_status s = call("sparse rows", [&] {
          return tarvik_graph_sparse_rows(g, r0, r1, top_k, min_value ? &*min_value : nullptr, env.arg(), &out.s);
        });
        if (refused.accept(s)) {
          if (out.s != nullptr) fail("sparse rows refused memory but handed out a result");
          break;
        }
        expect_status("sparse rows", s, TARVIK_OK);
        oracle::cuts cuts;
        cuts.top_k = top_k;
        cuts.min_value = min_value;
        const oracle::sparse want = env.in_it([&] { return oracle::sparse_rows(sets, r0, r1, cuts); });
        if (tarvik_sparse_columns(out.s) != n) fail("sparse rows over %lld columns", (long long)tarvik_sparse_columns(out.s));
        const std::string d = oracle::difference(read_sparse(out.s), want);
        if (!d.empty()) {
          fail("sparse rows %d..%d, top_k %lld, min_value %s: %s", r0, r1, static_cast<long long>(top_k),
               min_value ? std::to_string(*min_value).c_str() : "none", d.c_str());
        }
        break;
      }
      case 4: {  // partition and work
        const std::int32_t blocks = 1 + in.next() % static_cast<unsigned>(std::min(std::max(n, 1), 9));
        std::vector<std::int32_t> bounds(static_cast<std::size_t>(blocks) + 2, -1);
        tarvik_status s = call("partition", [&] { return tarvik_graph_partition(g, blocks, bounds.data()); });
        if (refused.accept(s)) {
          if (bounds[0] != -1) fail("partition refused memory but wrote");
        } else {
          expect_status("partition", s, TARVIK_OK);
          if (bounds[0] != 0 || bounds[static_cast<std::size_t>(blocks)] != n || bounds.back() != -1 ||
              !std::is_sorted(bounds.begin(), bounds.end() - 1)) {
            fail("partition into %d blocks is no partition of 0..%d", blocks, n);
          }
        }
        const auto rows = row_range(in, n);
        const std::int32_t r0 = rows.first, r1 = rows.second;
        std::int64_t work = -1;
        s = call("work", [&] { return tarvik_graph_work(g, r0, r1, &work); });
        if (refused.accept(s)) {
          if (work != -1) fail("work refused memory but wrote");
          break;
        }
        expect_status("work", s, TARVIK_OK);
        if (work != oracle_work(sets, r0, r1)) fail("work of rows %d..%d is %lld", r0, r1, static_cast<long long>(work));
        break;
      }
      case 6: {  // the whole sparse call: every cut, tie keys, own edges, the symmetric top-k
        tarvik_sparse_query query;
        tarvik_sparse_query_init(&query);
        oracle::cuts cuts;
        const std::uint8_t form = in.next();
        const bool symmetric = (form & 1) != 0;
        const auto rows = symmetric ? std::pair<std::int32_t, std::int32_t>{0, n} : row_range(in, n);
        const std::int32_t r0 = rows.first, r1 = rows.second;
        const std::int64_t ks[] = {-1, 0, 1, 2, 3, 5};
        query.top_k = cuts.top_k = ks[in.next() % std::size(ks)];
        double threshold = 0.0;
        if (form & 2) {
          const double thresholds[] = {0.0, 0.25, 0.3, 0.5, -inf};
          threshold = thresholds[in.next() % std::size(thresholds)];
          query.min_value = &threshold;
          cuts.min_value = threshold;
        }
        // Tie keys: a permutation, or few distinct keys (ties among keys too).
        std::vector<std::int32_t> keys;
        if (form & 4) {
          for (std::int32_t q = 0; q < n; ++q) keys.push_back((form & 8) ? (q * 7) % 3 : n - 1 - q);
          query.tie_key = keys.data();
          cuts.tie_key = keys;
        }
        query.edges_only = cuts.own_edges = (form & 16) != 0;
        query.symmetric = symmetric;
        tarvik_run run;
        tarvik_run_init(&run);
        run.workers = 1 + (form >> 5) % 2;
        run.env = env.arg();
        const bool through_allocator = (form & 128) != 0;
        struct arrays_allocator {
          int live = 0;
          static void *alloc(void *user, int32_t, int64_t count, int32_t bytes) {
            ++static_cast<arrays_allocator *>(user)->live;
            return std::malloc(static_cast<std::size_t>(count > 0 ? count : 1) * static_cast<std::size_t>(bytes));
          }
          static void release(void *user, int32_t, void *pointer) {
            --static_cast<arrays_allocator *>(user)->live;
            std::free(pointer);
          }
        } held;
        const tarvik_allocator allocator{arrays_allocator::alloc, arrays_allocator::release, &held};
        if (through_allocator) {
          run.allocator = &allocator;
          query.index_bytes = (in.next() % 3) * 4;  // 0, 4 or 8
        }
        sparse_ptr out;
        tarvik_sparse_arrays arrays{};
        const tarvik_status s = call("the whole sparse call", [&] {
          return tarvik_graph_sparse(g, r0, r1, &query, &run, through_allocator ? nullptr : &out.s, &arrays);
        });
        if (refused.accept(s)) {
          if (out.s != nullptr || held.live != 0) fail("the whole sparse call refused memory but handed out or kept arrays");
          break;
        }
        expect_status("the whole sparse call", s, TARVIK_OK);
        oracle::sparse got;
        if (through_allocator) {
          const std::int32_t bytes = arrays.index_bytes;
          if (bytes != (query.index_bytes == 0 ? 4 : query.index_bytes)) fail("indices of %d bytes", bytes);
          got.indptr.clear();
          for (std::int64_t i = 0; i <= arrays.rows; ++i) {
            got.indptr.push_back(bytes == 4 ? static_cast<const std::int32_t *>(arrays.indptr)[i]
                                            : static_cast<const std::int64_t *>(arrays.indptr)[i]);
          }
          for (std::int64_t i = 0; i < arrays.entries; ++i) {
            got.indices.push_back(static_cast<std::int32_t>(bytes == 4 ? static_cast<const std::int32_t *>(arrays.indices)[i]
                                                                      : static_cast<const std::int64_t *>(arrays.indices)[i]));
            got.values.push_back(arrays.values[i]);
          }
          arrays_allocator::release(&held, 0, arrays.indptr);
          arrays_allocator::release(&held, 0, arrays.indices);
          arrays_allocator::release(&held, 0, arrays.values);
          if (held.live != 0) fail("the whole sparse call left %d arrays with the allocator", held.live);
        } else {
          got = read_sparse(out.s);
        }
        const oracle::sparse want = env.in_it([&] {
          return symmetric && (cuts.top_k >= 0 || cuts.own_edges) ? oracle::symmetric(sets, cuts)
                                                                   : oracle::sparse_rows(sets, r0, r1, cuts);
        });
        const std::string d = oracle::difference(got, want);
        if (!d.empty()) {
          fail("the whole sparse call, rows %d..%d, top_k %lld, min_value %s, tie key %s, own edges %d, symmetric %d, "
               "%d workers%s: %s",
               r0, r1, static_cast<long long>(cuts.top_k), cuts.min_value ? std::to_string(threshold).c_str() : "none",
               keys.empty() ? "none" : (form & 8) ? "few" : "reversed", query.edges_only, query.symmetric, run.workers,
               through_allocator ? ", into a caller's arrays" : "", d.c_str());
        }
        break;
      }
      case 7: {  // the whole matrix call, on one thread or two, in each buffer state
        tarvik_run run;
        tarvik_run_init(&run);
        run.workers = 1 + in.next() % 2;
        run.env = env.arg();
        const std::int32_t buffer = in.next() % 3;
        const bool over_source = buffer != TARVIK_BUFFER_ZEROS && source_kept && (in.next() & 1);
        std::vector<double> scratch_buffer;
        if (!over_source) scratch_buffer.assign(size * size, buffer == TARVIK_BUFFER_ZEROS ? 0.0 : garbage);
        std::vector<double> &m = over_source ? source : scratch_buffer;
        const std::vector<double> before = m;
        const tarvik_status s = call("the whole matrix call", [&] { return tarvik_graph_matrix(g, m.data(), buffer, &run); });
        if (refused.accept(s)) {
          if (!oracle::difference(m, before).empty()) fail("the whole matrix call refused memory but wrote");
          break;
        }
        expect_status("the whole matrix call", s, TARVIK_OK);
        if (over_source) source_kept = false;
        const std::string d = oracle::difference(m, whole);
        if (!d.empty()) {
          fail("the whole matrix call (buffer %d%s, %d workers): %s", buffer, over_source ? ", over the source" : "",
               run.workers, d.c_str());
        }
        break;
      }
      case 5: {  // queries that must be refused, writing nothing
        std::vector<double> out(size * size + 1, garbage);
        const tarvik_fp_env bad_env{static_cast<std::int32_t>(4 + in.next() % 3), 0, 0};
        const tarvik_fp_env odd_env{0, 2, 0};
        sparse_ptr sp;
        const std::uint8_t which = in.next() % 14;
        const std::int32_t most = std::max(n, 1);
        tarvik_status got, want;
        switch (which) {
          case 0:
            got = tarvik_graph_dense_rows(g, -1, n, out.data(), n, nullptr);
            want = TARVIK_BAD_ROWS;
            break;
          case 1:
            got = tarvik_graph_sparse_rows(g, 0, n + 1, -1, nullptr, nullptr, &sp.s);
            want = TARVIK_BAD_ROWS;
            break;
          case 2:
            got = n > 0 ? tarvik_graph_sparse_rows(g, n, n - 1, -1, nullptr, nullptr, &sp.s) : TARVIK_BAD_ROWS;
            want = TARVIK_BAD_ROWS;
            break;
          case 3:
            got = tarvik_graph_dense_rows(g, 0, n, out.data(), n - 1, nullptr);
            want = TARVIK_BAD_ARGUMENT;
            break;
          case 4:
            got = tarvik_graph_sparse_rows(g, 0, n, 2, &nan, nullptr, &sp.s);
            want = TARVIK_BAD_ARGUMENT;
            break;
          case 5:
            got = tarvik_graph_dense_rows(g, 0, n, out.data(), n, in.next() & 1 ? &bad_env : &odd_env);
            want = TARVIK_BAD_ARGUMENT;
            break;
          case 6: {
            writer_ptr w;
            got = tarvik_graph_matrix_writer_over(g, 1, in.next() & 1 ? -1 : 3, &w.w);
            want = TARVIK_BAD_ARGUMENT;
            if (w.w != nullptr) fail("a refused writer was handed out");
            break;
          }
          case 7:
            got = tarvik_graph_write_matrix(g, out.data(), 1, 1, nullptr);
            want = TARVIK_BAD_ARGUMENT;
            break;
          case 8:  // counts one past their bounds
            got = tarvik_graph_write_matrix(g, out.data(), 0, most + 1, nullptr);
            want = TARVIK_BAD_ARGUMENT;
            break;
          case 9: {
            writer_ptr w;
            got = tarvik_graph_matrix_writer(g, most + 1, &w.w);
            want = TARVIK_BAD_ARGUMENT;
            if (w.w != nullptr) fail("a refused writer was handed out");
            break;
          }
          case 10: {
            std::vector<std::int32_t> bounds(static_cast<std::size_t>(most) + 2, -1);
            got = tarvik_graph_partition(g, most + 1, bounds.data());
            want = TARVIK_BAD_ARGUMENT;
            if (bounds[0] != -1) fail("a refused partition wrote");
            break;
          }
          case 11: {
            tarvik_run run;
            tarvik_run_init(&run);
            run.workers = in.next() & 1 ? 1025 : -1;
            got = tarvik_graph_matrix(g, out.data(), TARVIK_BUFFER_ANY, &run);
            want = TARVIK_BAD_ARGUMENT;
            break;
          }
          case 12: {  // the symmetric top-k is for whole graphs only
            tarvik_sparse_query query;
            tarvik_sparse_query_init(&query);
            query.top_k = 2;
            query.symmetric = 1;
            got = n > 0 ? tarvik_graph_sparse(g, 0, n - 1, &query, nullptr, &sp.s, nullptr) : TARVIK_BAD_ARGUMENT;
            want = TARVIK_BAD_ARGUMENT;
            break;
          }
          default: {
            tarvik_sparse_query query;
            tarvik_sparse_query_init(&query);
            query.edges_only = 2;
            got = tarvik_graph_sparse(g, 0, n, &query, nullptr, &sp.s, nullptr);
            want = TARVIK_BAD_ARGUMENT;
            break;
          }
        }
        expect_status("a query out of range", got, want);
        if (sp.s != nullptr) fail("a refused query handed out a result");
        if (!untouched(out)) fail("a refused query (%d) wrote", which);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::vector<const isa_descriptor *> isas = supported_isas();
  if (size < 8) return 0;
  byte_source in(data, size);
  std::uint64_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = seed << 8 | in.next();
  in.seed(seed);
  // Orders to 200, the small ones most often.
  const std::uint32_t pick = in.next16();
  const std::int32_t n = static_cast<std::int32_t>(pick & 0x8000 ? pick % 201 : pick % 24);

  environment env;
  const std::uint8_t mode = in.next();
  const std::vector<fp_environment> environments = all_environments();
  env.chosen = environments[mode % environments.size()];
  env.handed = (mode & 0x80) != 0;
  {
    scoped_environment scope(env.chosen);
    tarvik_fp_env_capture(&env.captured);
  }
  std::optional<scoped_environment> whole_input;
  if (!env.handed) whole_input.emplace(env.chosen);

  const input_graph graph = make_graph(in, n);
  std::vector<double> source = graph.m;  // the builder reads this copy, which a write may overwrite
  const bool valid = graph.at_creation == TARVIK_OK &&
                     std::none_of(graph.bad_row.begin(), graph.bad_row.end(), [](char bad) { return bad != 0; });
  const oracle::neighbourhoods sets =
      !valid ? oracle::neighbourhoods{}
      : graph.dense
          ? env.in_it([&] { return oracle::from_dense(graph.m.data(), n); })
          : env.in_it([&] {
              return oracle::from_csr(n, graph.indptr.data(), graph.indices.data(),
                                      graph.values_given ? graph.values.data() : nullptr);
            });

  // One allocation refused, in building or in the queries, or none.
  const std::uint8_t refuse = in.next();
  refusal refused;
  const std::int64_t live = live_blocks();
  {
    if (refuse % 4 == 1) {
      refused.armed = true;
      refuse_allocation(refuse / 4 % 32);
    }
    graph_ptr g;
    g.g = build(in, graph, source.data(), env, refused, isas);
    if (refuse % 4 == 1) {
      refuse_allocation(-1);
      refused.armed = false;
    }
    if (g.g != nullptr) {
      if (!valid) fail("an input that must be refused gave a handle");
      if (tarvik_graph_order(g.g) != n) fail("the handle's order is %d", tarvik_graph_order(g.g));
      std::int64_t entries = 0;
      for (std::int32_t p = 0; p < n; ++p) {
        const auto d = static_cast<std::int32_t>(sets[static_cast<std::size_t>(p)].size());
        if (tarvik_graph_degree(g.g, p) != d) fail("degree of %d is %d, want %d", p, tarvik_graph_degree(g.g, p), d);
        entries += d;
      }
      if (tarvik_graph_entries(g.g) != entries) fail("the handle holds %lld entries", (long long)tarvik_graph_entries(g.g));
      if (refuse % 4 == 2) {
        refused.armed = true;
        refuse_allocation(refuse / 4 % 48);
      }
      fuzz_queries(in, g.g, graph, source, sets, env, refused);
      refuse_allocation(-1);
    }
  }
  if (live_blocks() != live) fail("%lld blocks left allocated", static_cast<long long>(live_blocks() - live));
  return 0;
}
