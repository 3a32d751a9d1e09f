#include "counting_heap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "heap.h"

namespace tarvik::testing {
namespace {

// Atomic, so that calls on several threads at once are counted exactly.
std::atomic<std::int64_t> g_allocations{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_refuse_in{-1};

bool refuse_now() noexcept {
  std::int64_t in = g_refuse_in.load(std::memory_order_relaxed);
  while (in >= 0) {
    if (g_refuse_in.compare_exchange_weak(in, in - 1, std::memory_order_relaxed)) return in == 0;
  }
  return false;
}

void *counted(void *block) noexcept {
  if (block != nullptr) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_live.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

}  // namespace

std::int64_t allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }
std::int64_t live_blocks() noexcept { return g_live.load(std::memory_order_relaxed); }
void refuse_allocation(std::int64_t after) noexcept {
  g_refuse_in.store(after, std::memory_order_relaxed);
}

}  // namespace tarvik::testing

namespace tarvik::heap {

using testing::counted;
using testing::refuse_now;

void *allocate(std::size_t bytes) noexcept {
  if (refuse_now()) return nullptr;
  return counted(std::malloc(bytes == 0 ? 1 : bytes));
}

void *allocate_aligned(std::size_t bytes) noexcept {
  if (refuse_now()) return nullptr;
  // Too large to round up, as for the library's own heap.
  if (bytes > SIZE_MAX - 63) return nullptr;
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  return counted(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
}

// Counted as an allocation (refusable like one) that takes the place of
// the block it grows.
void *reallocate(void *block, std::size_t bytes) noexcept {
  if (refuse_now()) return nullptr;
  void *moved = std::realloc(block, bytes == 0 ? 1 : bytes);
  if (moved != nullptr) {
    testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (block == nullptr) testing::g_live.fetch_add(1, std::memory_order_relaxed);
  }
  return moved;
}

void release(void *block) noexcept {
  if (block != nullptr) testing::g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace tarvik::heap
