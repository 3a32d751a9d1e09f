// A large order on a thread with a small stack: all scratch is on the heap,
// so the call neither overruns the stack nor depends on its size.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "support/matrices.h"
#include "support/reference.h"
#include "tarvik.h"

namespace {

using namespace tarvik::testing;
using tarvik::kernels::strategy;

constexpr std::int32_t order = 8192;
constexpr std::size_t small_stack = 64 * 1024;

// A sparse graph with some asymmetric edges and a few hubs, so both the
// list and the bit-row forms of the neighbour sets are met.
std::vector<double> large_graph() {
  const auto n = static_cast<std::size_t>(order);
  std::vector<double> m(n * n, 0.0);
  std::mt19937_64 rng(8192);
  for (std::size_t e = 0; e < 3 * n; ++e) {
    const std::size_t p = rng() % n, q = rng() % n;
    m[p * n + q] = 1.0;
    if (e % 4 != 0) m[q * n + p] = 0.5;
  }
  for (std::size_t hub = 0; hub < 4; ++hub) {
    for (std::size_t q = 0; q < n; q += 3) m[hub * 977 * n + q] = 2.0;
  }
  return m;
}

struct call {
  double *m;
  strategy how;
};

void *run_call(void *argument) {
  auto *c = static_cast<call *>(argument);
  if (c->how == strategy::automatic) {
    chua_like_norm(c->m, &order);
  } else {
    tarvik::kernels::shared_neighbour_similarity(c->m, order, tarvik::kernels::best_isa(), c->how);
  }
  return nullptr;
}

// Runs one call on a fresh thread whose whole stack is `small_stack` bytes.
bool run_on_small_stack(call c) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attributes, small_stack) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attributes, run_call, &c) == 0;
  pthread_attr_destroy(&attributes);
  return ok && pthread_join(thread, nullptr) == 0;
}

TEST(Stack, LargeOrderOnASixtyFourKibibyteStack) {
  const auto input = large_graph();
  auto want = input;
  reference_similarity(want.data(), order);
  for (strategy how : {strategy::automatic, strategy::sparse, strategy::dense}) {
    auto got = input;
    ASSERT_TRUE(run_on_small_stack({got.data(), how}));
    EXPECT_TRUE(same_bits(got, want)) << first_difference(got, want);
  }
}

}  // namespace
