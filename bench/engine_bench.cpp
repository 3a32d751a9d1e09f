// The whole calls on the benchmark inputs: what the planner chose (the way
// of counting and why, the builder's parts, the blocks), each call's time
// at 1 and at 8 workers (median of the runs, in one process), how the
// threads of the 8-worker calls spent it (the busiest thread's time in
// blocks and the mean, against the call's), and how soon a call returns
// once its cancel flag is set from another thread.
//   engine_bench [RUNS [INPUT]]   (default 3 runs, every input; INPUT 0-3 one)
// The half-dense input is also timed against the export, in turns.
// Inputs, from fixed seeds: random n = 100,000 of mean degree 16 (the full
// sparse result), a ring kNN graph of 10^6 vertices with k = 15 united with
// its transpose (top 15 of each row), a dense 16,000 of mean degree 16 (the
// whole matrix written over itself) and a half-dense 4,000 (likewise).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/engine.h"
#include "graph/graph.h"
#include "graph/plan.h"
#include "graph/whole_calls.h"
#include "kernels/similarity.h"
#include "tarvik.h"
#include "tarvik_graph.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

struct csr {
  std::int32_t n = 0;
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
};

// Symmetric CSR of the given directed pairs, each pair once.
csr symmetric(std::int32_t n, std::vector<std::pair<std::int32_t, std::int32_t>> pairs) {
  const std::size_t directed = pairs.size();
  for (std::size_t i = 0; i < directed; ++i) pairs.emplace_back(pairs[i].second, pairs[i].first);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  csr c;
  c.n = n;
  c.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
  for (const auto &[p, q] : pairs) ++c.indptr[static_cast<std::size_t>(p) + 1];
  for (std::int32_t p = 0; p < n; ++p) c.indptr[p + 1] += c.indptr[p];
  for (const auto &pq : pairs) c.indices.push_back(pq.second);
  return c;
}

csr random_graph(std::int32_t n, double degree) {
  std::mt19937_64 rng(1);
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  for (std::int64_t e = 0; e < static_cast<std::int64_t>(n * degree / 2); ++e) {
    const auto p = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(n));
    const auto q = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(n));
    if (p != q) pairs.emplace_back(p, q);
  }
  return symmetric(n, std::move(pairs));
}

// k distinct neighbours of each vertex among its 64 nearest on a ring.
csr knn_ring(std::int32_t n, int k) {
  std::mt19937_64 rng(1);
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  int offsets[64];
  for (int i = 0; i < 32; ++i) {
    offsets[i] = i - 32;
    offsets[32 + i] = i + 1;
  }
  for (std::int32_t p = 0; p < n; ++p) {
    std::shuffle(offsets, offsets + 64, rng);
    for (int j = 0; j < k; ++j) pairs.emplace_back(p, static_cast<std::int32_t>(((p + offsets[j]) % n + n) % n));
  }
  return symmetric(n, std::move(pairs));
}

std::vector<double> random_dense(std::int32_t n, int degree) {
  std::mt19937_64 rng(1);
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  for (std::int64_t e = 0; e < static_cast<std::int64_t>(n) * degree / 2; ++e) {
    const auto p = rng() % static_cast<std::uint64_t>(n), q = rng() % static_cast<std::uint64_t>(n);
    m[p * n + q] = m[q * n + p] = 1.0;
  }
  return m;
}

std::vector<double> half_dense(std::int32_t n) {
  std::mt19937_64 rng(1);
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (double &v : m) v = (rng() & 1) != 0 ? 1.0 : 0.0;
  return m;
}

const char *way_name(tarvik::plan::counting w) {
  return w == tarvik::plan::counting::lists ? "lists" : w == tarvik::plan::counting::bit_rows ? "bit rows" : "none";
}
const char *why_name(tarvik::plan::reason r) {
  switch (r) {
    case tarvik::plan::reason::forced: return "forced";
    case tarvik::plan::reason::members: return "members past the lists' limit";
    case tarvik::plan::reason::cost: return "priced";
    case tarvik::plan::reason::no_bits: return "bit rows not affordable";
    case tarvik::plan::reason::refused: return "refused";
    default: return "none";
  }
}

// Each thread's time in blocks during one call, from the engine's test
// hooks: a block starts at the thread's first look at the flags after its
// previous block (or its start) and ends when the engine counts it done.
// Each entry is written by its own thread alone and read once the call has
// joined them.
struct block_times {
  double start[tarvik::graph::max_workers];
  double busy[tarvik::graph::max_workers];
  bool in_block[tarvik::graph::max_workers];
  clock_type::time_point zero;
};
block_times times_of_blocks;
double now_seconds() { return std::chrono::duration<double>(clock_type::now() - times_of_blocks.zero).count(); }
void block_looked(std::size_t worker) noexcept {
  if (times_of_blocks.in_block[worker]) return;
  times_of_blocks.in_block[worker] = true;
  times_of_blocks.start[worker] = now_seconds();
}
void block_done(std::size_t worker) noexcept {
  times_of_blocks.busy[worker] += now_seconds() - times_of_blocks.start[worker];
  times_of_blocks.in_block[worker] = false;
}
void start_timing_blocks() {
  times_of_blocks.zero = clock_type::now();
  for (std::size_t w = 0; w < tarvik::graph::max_workers; ++w) {
    times_of_blocks.busy[w] = 0;
    times_of_blocks.in_block[w] = false;
  }
  tarvik::graph::set_look_hook(block_looked);
  tarvik::graph::set_block_done_hook(block_done);
}
// The busiest thread's time in blocks and the mean over `threads`.
std::pair<double, double> stop_timing_blocks(std::size_t threads) {
  tarvik::graph::set_look_hook(nullptr);
  tarvik::graph::set_block_done_hook(nullptr);
  double most = 0, total = 0;
  for (std::size_t w = 0; w < threads; ++w) {
    most = std::max(most, times_of_blocks.busy[w]);
    total += times_of_blocks.busy[w];
  }
  return {most, threads > 0 ? total / static_cast<double>(threads) : 0.0};
}

tarvik::graph::run_settings settings_of(std::int32_t workers, const std::int32_t *cancel = nullptr) {
  tarvik_run run;
  tarvik_run_init(&run);
  run.workers = workers;
  run.cancel = cancel;
  tarvik::graph::run_settings s;
  if (tarvik::graph::read_run(&run, s) != TARVIK_OK) std::abort();
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One input: how its handle is built, and the call timed on it.
struct input {
  std::string name;
  const csr *graph = nullptr;        // CSR, or
  std::vector<double> *dense = nullptr;  // a dense matrix written over itself
  std::vector<double> source;        // its original, for each run
  std::int64_t top_k = -1;
};

tarvik_status build(input &in, const tarvik::graph::run_settings &s, tarvik_graph *&g,
                    tarvik::graph::whole_call_report *report) {
  if (in.graph != nullptr) {
    return tarvik::graph::build_csr(static_cast<std::size_t>(in.graph->n), in.graph->indptr.data(),
                                    in.graph->indices.data(), nullptr, s, g, report);
  }
  return tarvik::graph::build_dense(in.dense->data(), static_cast<std::size_t>(std::sqrt(in.dense->size())), s, g,
                                    report);
}

tarvik_status query(input &in, const tarvik_graph &g, const tarvik::graph::run_settings &s,
                    tarvik::graph::whole_call_report *report) {
  if (in.graph != nullptr) {
    tarvik::graph::sparse_query_settings q;
    q.top_k = in.top_k;
    tarvik_sparse *r = nullptr;
    const tarvik_status st = tarvik::graph::sparse_range(g, 0, g.n(), q, s, &r, nullptr, report);
    tarvik_sparse_free(r);
    return st;
  }
  return tarvik::graph::whole_matrix(g, in.dense->data(), TARVIK_BUFFER_SOURCE, s, report);
}

void measure(input &in, int runs) {
  std::printf("\n%s\n", in.name.c_str());
  for (const std::int32_t workers : {1, 8}) {
    std::vector<double> build_s, query_s;
    // Of the timed runs: the busiest thread's time in blocks and the mean,
    // as shares of the call's time.
    std::vector<double> build_most, build_mean, query_most, query_mean;
    tarvik::graph::whole_call_report built{}, asked{};
    tarvik::plan::choice choice;
    for (int r = 0; r < runs; ++r) {
      if (in.dense != nullptr) *in.dense = in.source;
      const auto s = settings_of(workers);
      tarvik_graph *g = nullptr;
      // The threads' times from every other run, so that the hooks' cost
      // stays out of the calls' times.
      const bool timed = workers > 1 && r % 2 == 1;
      if (timed) start_timing_blocks();
      auto t = clock_type::now();
      if (build(in, s, g, &built) != TARVIK_OK) std::abort();
      double call = seconds_since(t);
      if (timed) {
        const auto [most, mean] = stop_timing_blocks(built.threads);
        build_most.push_back(most / call);
        build_mean.push_back(mean / call);
      } else {
        build_s.push_back(call);
      }
      choice = g->plan;
      if (timed) start_timing_blocks();
      t = clock_type::now();
      if (query(in, *g, s, &asked) != TARVIK_OK) std::abort();
      call = seconds_since(t);
      if (timed) {
        const auto [most, mean] = stop_timing_blocks(asked.threads);
        query_most.push_back(most / call);
        query_mean.push_back(mean / call);
      } else {
        query_s.push_back(call);
      }
      tarvik_graph_free(g);
    }
    if (workers == 1) {
      std::printf("  plan: %s (%s; bit rows %.3g s, lists %.3g s by the model), builder parts %zu\n",
                  way_name(choice.way), why_name(choice.why), choice.dense_ns * 1e-9,
                  choice.sparse_ns < 0 ? -1.0 : choice.sparse_ns * 1e-9, built.parts);
    }
    std::printf("  %d worker%s: build %.4f s (%zu blocks, %zu threads), %s %.4f s (%zu blocks, %zu threads)\n",
                workers, workers == 1 ? "" : "s", median(build_s), built.blocks, built.threads,
                in.graph != nullptr ? "sparse" : "matrix", median(query_s), asked.blocks, asked.threads);
    if (!build_most.empty()) {
      // What the threads leave idle: starting and joining them, and the
      // blocks' imbalance (the busiest against the mean).
      std::printf("    threads in blocks, share of the call: build busiest %.0f%%, mean %.0f%%; %s busiest %.0f%%, "
                  "mean %.0f%%\n",
                  100 * median(build_most), 100 * median(build_mean), in.graph != nullptr ? "sparse" : "matrix",
                  100 * median(query_most), 100 * median(query_mean));
    }
  }
}

// The time from setting the flag to the call's return, `delay` after the
// call started, for the query (and for the build of a CSR input).
void cancel_latency(input &in) {
  for (const std::int32_t workers : {1, 8}) {
    for (const bool building : {false, true}) {
      std::vector<double> latency;
      tarvik_graph *g = nullptr;
      if (in.dense != nullptr) *in.dense = in.source;
      if (build(in, settings_of(workers), g, nullptr) != TARVIK_OK) std::abort();
      for (const double delay : {0.01, 0.03, 0.05, 0.08, 0.12}) {
        std::int32_t flag = 0;
        const auto s = settings_of(workers, &flag);
        std::atomic<clock_type::time_point::rep> set_at{0};
        std::thread setter([&] {
          std::this_thread::sleep_for(std::chrono::duration<double>(delay));
          set_at.store(clock_type::now().time_since_epoch().count());
          std::atomic_ref<std::int32_t>(flag).store(1);
        });
        tarvik_status st;
        if (building) {
          tarvik_graph *other = nullptr;
          st = build(in, s, other, nullptr);
          tarvik_graph_free(other);
        } else {
          st = query(in, *g, s, nullptr);
        }
        const auto back = clock_type::now().time_since_epoch().count();
        setter.join();
        if (st == TARVIK_CANCELLED) {
          latency.push_back(std::chrono::duration<double>(clock_type::duration(back - set_at.load())).count());
        }
      }
      tarvik_graph_free(g);
      if (latency.empty()) {
        std::printf("  cancel, %s, %d worker%s: the call ended before the flag\n", building ? "build" : "query",
                    workers, workers == 1 ? "" : "s");
        continue;
      }
      std::printf("  cancel, %s, %d worker%s: %zu of 5 cancelled, latency median %.2f ms, max %.2f ms\n",
                  building ? "build" : "query", workers, workers == 1 ? "" : "s", latency.size(),
                  median(latency) * 1e3, *std::max_element(latency.begin(), latency.end()) * 1e3);
    }
  }
}

}  // namespace

// The half-dense row's yardstick: the single-threaded export on the same
// matrix, taking turns with the 8-worker build and write, each on a fresh
// copy of the input.
void against_the_export(input &in, int runs) {
  std::vector<double> exported, ours;
  const auto n = static_cast<std::int32_t>(std::sqrt(in.source.size()));
  const auto s = settings_of(8);
  for (int r = 0; r < runs; ++r) {
    *in.dense = in.source;
    auto t = clock_type::now();
    chua_like_norm(in.dense->data(), &n);
    exported.push_back(seconds_since(t));
    *in.dense = in.source;
    tarvik_graph *g = nullptr;
    t = clock_type::now();
    if (build(in, s, g, nullptr) != TARVIK_OK || query(in, *g, s, nullptr) != TARVIK_OK) std::abort();
    ours.push_back(seconds_since(t));
    tarvik_graph_free(g);
  }
  std::printf("\n%s: the export %.4f s, 8 workers' build and write %.4f s: %.3f x the export (speed-up %.2f)\n",
              in.name.c_str(), median(exported), median(ours), median(ours) / median(exported),
              median(exported) / median(ours));
}

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("graph library %s, table %s\n", tarvik_graph_version(), tarvik_graph_isa());
  const csr random = random_graph(100000, 16);
  const csr knn = knn_ring(1000000, 15);
  std::vector<double> dense = random_dense(16000, 16), half = half_dense(4000);
  input inputs[] = {
      {"random n = 100,000, mean degree 16, full sparse result", &random, nullptr, {}, -1},
      {"kNN ring 10^6, k = 15 (united with its transpose), top 15", &knn, nullptr, {}, 15},
      {"dense n = 16,000, mean degree 16, in place", nullptr, &dense, dense, -1},
      {"half-dense n = 4,000, in place", nullptr, &half, half, -1},
  };
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  for (int i = 0; i < 4; ++i) {
    if (only >= 0 && i != only) continue;
    measure(inputs[i], runs);
    cancel_latency(inputs[i]);
  }
  if (only < 0 || only == 3) against_the_export(inputs[3], runs);
  return 0;
}
