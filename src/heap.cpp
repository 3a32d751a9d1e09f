/*
 * Thin wrappers over the C allocator that raise empty requests to a real size, so null means
 * failure.
 */
#include "heap.h"

#include <cstdint>
#include <cstdlib>

namespace tarvik::heap {

void *allocate(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }

void *allocate_aligned(std::size_t bytes) noexcept {
  constexpr std::size_t alignment = 64;
  if (bytes > SIZE_MAX - alignment) return nullptr;
  // aligned_alloc wants a multiple of the alignment: 100 becomes 128.
  std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

// realloc to zero may free the block and return null, which callers read as block kept.
void *reallocate(void *block, std::size_t bytes) noexcept { return std::realloc(block, bytes == 0 ? 1 : bytes); }

void release(void *block) noexcept { std::free(block); }

}  // namespace tarvik::heap
