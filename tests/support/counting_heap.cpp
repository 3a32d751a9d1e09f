#include "counting_heap.h"

#include <cstddef>
#include <cstdlib>

#include "heap.h"

namespace tarvik::testing {
namespace {

std::int64_t g_allocations = 0;
std::int64_t g_live = 0;
std::int64_t g_refuse_in = -1;

bool refuse_now() noexcept {
  if (g_refuse_in < 0) return false;
  if (g_refuse_in == 0) {
    g_refuse_in = -1;
    return true;
  }
  --g_refuse_in;
  return false;
}

void *counted(void *block) noexcept {
  if (block != nullptr) {
    ++g_allocations;
    ++g_live;
  }
  return block;
}

}  // namespace

std::int64_t allocations() noexcept { return g_allocations; }
std::int64_t live_blocks() noexcept { return g_live; }
void refuse_allocation(std::int64_t after) noexcept { g_refuse_in = after; }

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
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  return counted(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
}

void release(void *block) noexcept {
  if (block != nullptr) --testing::g_live;
  std::free(block);
}

}  // namespace tarvik::heap
