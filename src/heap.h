// The library's only door to the heap. Everything it allocates, list nodes
// and per-call scratch alike, goes through these four functions, so that a
// test build can count allocations or make them fail.
#pragma once

#include <cstddef>

namespace tarvik::heap {

// A block of `bytes` bytes, or null if the heap refuses.
void *allocate(std::size_t bytes) noexcept;

// A block of `bytes` bytes aligned to 64 bytes, or null if the heap refuses
// or `bytes` is too large to round up.
void *allocate_aligned(std::size_t bytes) noexcept;

// A block from allocate() (or null) grown or shrunk to `bytes`, its
// contents kept up to the smaller size; null, and the block left as it
// was, if the heap refuses. Large blocks are moved without copying where
// the system can remap them.
void *reallocate(void *block, std::size_t bytes) noexcept;

// Returns a block from either allocate function; null is ignored.
void release(void *block) noexcept;

}  // namespace tarvik::heap
