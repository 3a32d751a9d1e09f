// The shipped shared library under a malloc family interposed by this test
// program: while armed, every allocation is counted and tracked until it is
// freed, and a chosen one is refused. This checks the library exactly as
// hosts load it, through the heap calls it really makes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/fresh_process.h"
#include "support/same_bits.h"
#include "tarvik.h"

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace {

// The probe's state. The tests are single-threaded, and nothing here
// allocates, so the probe can sit under malloc itself.
struct probe_state {
  bool armed = false;
  std::int64_t made = 0;
  std::int64_t refuse_in = -1;
  std::size_t live = 0;
  void *blocks[1 << 14] = {};
} probe;

// True if this allocation is to be refused.
bool refuse() {
  if (probe.refuse_in < 0) return false;
  return probe.refuse_in-- == 0;
}

void *track(void *block) {
  if (block != nullptr) {
    ++probe.made;
    if (probe.live < std::size(probe.blocks)) probe.blocks[probe.live++] = block;
  }
  return block;
}

void forget(void *block) {
  for (std::size_t i = probe.live; i-- > 0;) {
    if (probe.blocks[i] == block) {
      probe.blocks[i] = probe.blocks[--probe.live];
      return;
    }
  }
}

// Runs `call` with the probe armed, keeping the counts from earlier calls.
template <class Call>
void counted(Call call) {
  probe.armed = true;
  call();
  probe.armed = false;
}

}  // namespace

extern "C" {

void *malloc(std::size_t bytes) {
  if (!probe.armed) return __libc_malloc(bytes);
  if (refuse()) return errno = ENOMEM, nullptr;
  return track(__libc_malloc(bytes));
}

void *calloc(std::size_t count, std::size_t bytes) {
  if (!probe.armed) return __libc_calloc(count, bytes);
  if (refuse()) return errno = ENOMEM, nullptr;
  return track(__libc_calloc(count, bytes));
}

void *realloc(void *block, std::size_t bytes) {
  if (!probe.armed) return __libc_realloc(block, bytes);
  if (refuse()) return errno = ENOMEM, nullptr;
  forget(block);
  return track(__libc_realloc(block, bytes));
}

void *aligned_alloc(std::size_t alignment, std::size_t bytes) {
  if (!probe.armed) return __libc_memalign(alignment, bytes);
  if (refuse()) return errno = ENOMEM, nullptr;
  return track(__libc_memalign(alignment, bytes));
}

void *memalign(std::size_t alignment, std::size_t bytes) { return aligned_alloc(alignment, bytes); }

int posix_memalign(void **out, std::size_t alignment, std::size_t bytes) {
  void *block = aligned_alloc(alignment, bytes);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void free(void *block) {
  if (block == nullptr) return;
  if (probe.live > 0) forget(block);
  __libc_free(block);
}

}  // extern "C"

namespace {

using tarvik::testing::in_fresh_process;

std::vector<double> graph(std::size_t n, double density, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> m(n * n);
  for (auto &x : m) x = unit(rng) < density ? 1.0 - unit(rng) : -unit(rng);
  return m;
}

TEST(InterposedMalloc, SentinelIsAllocatedOnceAcrossInitListAndTheKernel) {
  in_fresh_process([] {
    list_node *sentinel = nullptr;
    counted([&] { sentinel = init_list(); });
    ASSERT_NE(sentinel, nullptr);
    EXPECT_EQ(probe.made, 1);
    counted([&] { EXPECT_EQ(init_list(), sentinel); });
    EXPECT_EQ(probe.made, 1);

    auto m = graph(50, 0.2, 1);
    const std::int32_t n = 50;
    counted([&] { chua_like_norm(m.data(), &n); });
    EXPECT_GT(probe.made, 1);
    ASSERT_EQ(probe.live, 1u) << "the call left more than the sentinel behind";
    EXPECT_EQ(probe.blocks[0], sentinel);
  });
}

TEST(InterposedMalloc, KernelCreatesTheSentinelThatInitListThenReturns) {
  in_fresh_process([] {
    auto m = graph(20, 0.3, 2);
    const std::int32_t none = 0, n = 20;
    counted([&] { chua_like_norm(m.data(), &none); });
    EXPECT_EQ(probe.made, 0) << "an empty order must not create the sentinel";

    counted([&] { chua_like_norm(m.data(), &n); });
    ASSERT_EQ(probe.live, 1u);
    void *created = probe.blocks[0];
    const auto made = probe.made;
    counted([&] { EXPECT_EQ(init_list(), created); });
    EXPECT_EQ(probe.made, made);
  });
}

// Every allocation of a call refused in turn, with and without the sentinel
// already there: the matrix ends exactly as it was or exactly as the
// unrefused call leaves it, and nothing stays allocated but a sentinel the
// call created. Each call runs in a fresh child; the unrefused result comes
// back through shared memory.
TEST(InterposedMalloc, EveryAllocationOfTheKernelRefusedInTurn) {
  struct fixture {
    std::size_t n;
    double density;
  };
  const fixture fixtures[] = {{1, 0.0}, {3, 0.5}, {70, 0.03}, {70, 0.6}, {300, 0.01}, {300, 0.5}};
  for (bool sentinel_first : {true, false}) {
    for (const auto &f : fixtures) {
      const auto input = graph(f.n, f.density, f.n);
      const auto n = static_cast<std::int32_t>(f.n);
      const std::size_t bytes = input.size() * sizeof(double) + sizeof(std::int64_t);
      void *shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(shared, MAP_FAILED);
      auto *want = static_cast<double *>(shared);
      auto *made = reinterpret_cast<std::int64_t *>(want + input.size());
      in_fresh_process([&] {
        if (sentinel_first) ASSERT_NE(init_list(), nullptr);
        std::memcpy(want, input.data(), input.size() * sizeof(double));
        counted([&] { chua_like_norm(want, &n); });
        *made = probe.made;
      });
      ASSERT_GT(*made, 0);
      const std::vector<double> result(want, want + input.size());
      for (std::int64_t refused = 0; refused < *made; ++refused) {
        SCOPED_TRACE("n=" + std::to_string(f.n) + " density " + std::to_string(f.density) +
                     (sentinel_first ? "" : ", no sentinel yet") + ", refusing allocation " +
                     std::to_string(refused) + " of " + std::to_string(*made));
        in_fresh_process([&] {
          if (sentinel_first) ASSERT_NE(init_list(), nullptr);
          auto got = input;
          probe.refuse_in = refused;
          counted([&] { chua_like_norm(got.data(), &n); });
          EXPECT_TRUE(tarvik::testing::same_bits(got, input) || tarvik::testing::same_bits(got, result));
          if (sentinel_first) {
            EXPECT_EQ(probe.live, 0u) << "a refused call leaked";
          } else {
            EXPECT_TRUE(probe.live == 0 || (probe.live == 1 && init_list() == probe.blocks[0]))
                << "a refused call leaked";
          }
        });
      }
      munmap(shared, bytes);
    }
  }
}

TEST(InterposedMalloc, RefusedListAllocationsGiveNullAndLoseNothing) {
  in_fresh_process([] {
    probe.refuse_in = 0;
    counted([] { EXPECT_EQ(init_list(), nullptr); });
    EXPECT_EQ(probe.live, 0u);

    list_node *list = nullptr;
    counted([&] {
      list = init_list();
      for (std::int32_t key = 0; key < 10; ++key) list = head_insert(list, key);
    });
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(probe.live, 11u);

    probe.refuse_in = 0;
    counted([&] { EXPECT_EQ(head_insert(list, 99), nullptr); });
    EXPECT_EQ(probe.live, 11u);
    for (std::int32_t key = 0; key < 10; ++key) EXPECT_EQ(find_list(list, key), 1) << key;
    EXPECT_EQ(find_list(list, 99), 0);
    EXPECT_EQ(n_common(list, list), 10);

    counted([&] { free_list(list); });
    EXPECT_EQ(probe.live, 1u) << "only the sentinel stays";
  });
}

TEST(InterposedMalloc, ScalingsAllocateNothing) {
  in_fresh_process([] {
    auto m = graph(65, 1.0, 3);
    const std::vector<double> v(65, 0.5);
    const std::int32_t n = 65;
    counted([&] {
      norm_2(m.data(), v.data(), &n);
      norm_lapl_graph(m.data(), v.data(), &n);
    });
    EXPECT_EQ(probe.made, 0);
  });
}

}  // namespace
