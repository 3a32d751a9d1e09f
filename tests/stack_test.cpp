// A large order on a thread with a small stack: all scratch is on the heap,
// so the call neither overruns the stack nor depends on its size.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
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

// Frame arrays of `order` doubles would take the whole of `small_stack`.
constexpr std::int32_t order = 4096;
constexpr std::size_t small_stack = 32 * 1024;

// Threads may not be given less than PTHREAD_STACK_MIN (128 KiB with the
// aarch64 glibc, and not a constant expression there): such a thread uses
// up all but `small_stack` of it before the call.
std::size_t thread_stack() {
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  return least > small_stack ? least : small_stack;
}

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
  const std::size_t taken = thread_stack() - small_stack;
  if (taken != 0) {
    // Written, so that the pages below it are the ones the call gets.
    void *filler = alloca(taken);
    std::memset(filler, 0, taken);
    __asm__ volatile("" : : "r"(filler) : "memory");
  }
  auto *c = static_cast<call *>(argument);
  if (c->how == strategy::automatic) {
    chua_like_norm(c->m, &order);
  } else {
    tarvik::kernels::shared_neighbour_similarity(c->m, order, tarvik::kernels::best_isa(), c->how);
  }
  return nullptr;
}

// Runs one call on a fresh thread with `small_stack` bytes of stack left
// for it (the thread's whole stack where the system allows that little).
bool run_on_small_stack(call c) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attributes, thread_stack()) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attributes, run_call, &c) == 0;
  pthread_attr_destroy(&attributes);
  return ok && pthread_join(thread, nullptr) == 0;
}

TEST(Stack, LargeOrderOnAThirtyTwoKibibyteStack) {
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
