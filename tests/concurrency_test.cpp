// Once the sentinel exists, calls on distinct matrices and distinct lists
// may overlap. Several threads run every kernel and the list operations at
// once, each on its own arguments, and every result must be the same bits
// as the same call made alone. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "tarvik.h"

namespace {

using namespace tarvik::testing;
using tarvik::kernels::strategy;

constexpr int thread_count = 8;
constexpr int jobs_per_thread = 10;

enum class operation { exported_similarity, chosen_similarity, norm_2, norm_lapl_graph, lists };

struct job {
  operation what;
  std::vector<double> matrix, factors;
  const tarvik::kernels::isa_descriptor *which = &tarvik::kernels::scalar_isa();
  strategy how = strategy::automatic;
  std::vector<std::int32_t> keys_a, keys_b;
};

// The lists job's result: every key looked up in each list, then the count
// of shared keys, as one vector of integers.
std::vector<double> run_lists(const job &j) {
  list_node *a = init_list();
  list_node *b = init_list();
  for (auto key : j.keys_a) a = head_insert(a, key);
  for (auto key : j.keys_b) b = head_insert(b, key);
  std::vector<double> out;
  for (std::int32_t key = -2; key < 70; ++key) out.push_back(find_list(a, key) + 2 * find_list(b, key));
  out.push_back(n_common(a, b));
  out.push_back(n_common(b, a));
  free_list(a);
  free_list(b);
  return out;
}

std::vector<double> run(const job &j) {
  if (j.what == operation::lists) return run_lists(j);
  auto m = j.matrix;
  const auto n = static_cast<std::int32_t>(j.factors.size());
  switch (j.what) {
    case operation::exported_similarity: chua_like_norm(m.data(), &n); break;
    case operation::chosen_similarity:
      tarvik::kernels::shared_neighbour_similarity(m.data(), n, *j.which, j.how);
      break;
    case operation::norm_2: norm_2(m.data(), j.factors.data(), &n); break;
    case operation::norm_lapl_graph: norm_lapl_graph(m.data(), j.factors.data(), &n); break;
    case operation::lists: break;
  }
  return m;
}

std::vector<job> make_jobs() {
  const auto isas = supported_isas();
  const auto &kinds = matrix_kinds();
  std::mt19937_64 rng(2024);
  std::vector<job> jobs;
  for (int i = 0; i < thread_count * jobs_per_thread; ++i) {
    job j;
    j.what = static_cast<operation>(i % 5);
    const std::size_t n = 40 + rng() % 160;
    j.matrix = one_nan(random_matrix(n, kinds[i % kinds.size()], rng()));
    j.factors = one_nan(random_factors(n, i % 2 == 0, rng()));
    j.which = isas[i % isas.size()];
    j.how = static_cast<strategy>(1 + (i / 5) % 3);
    for (std::size_t k = rng() % 60; k > 0; --k) j.keys_a.push_back(static_cast<std::int32_t>(rng() % 64));
    for (std::size_t k = rng() % 60; k > 0; --k) j.keys_b.push_back(static_cast<std::int32_t>(rng() % 64));
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// Distinct jobs start together on every thread; nothing is shared between
// them but the sentinel and the chosen instruction set, which is first
// picked during the run itself.
TEST(Concurrency, OverlappingCallsGiveTheBitsOfSerialCalls) {
  init_list();
  const auto jobs = make_jobs();
  std::vector<std::vector<double>> concurrent(jobs.size());
  const auto live = live_blocks();
  std::latch start(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < jobs_per_thread; ++r) {
        const std::size_t i = static_cast<std::size_t>(t * jobs_per_thread + r);
        concurrent[i] = run(jobs[i]);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(live_blocks(), live);

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    const auto serial = run(jobs[i]);
    EXPECT_TRUE(same_bits(concurrent[i], serial)) << first_difference(concurrent[i], serial);
  }
}

}  // namespace
