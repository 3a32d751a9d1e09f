// The test build's heap: the library's allocations, counted, with a switch
// that makes a chosen allocation fail.
#pragma once

#include <cstdint>

namespace tarvik::testing {

// Allocations made and blocks not yet released since the process started.
std::int64_t allocations() noexcept;
std::int64_t live_blocks() noexcept;

// The allocation `after` allocations from now is refused (0: the next one);
// a negative value refuses none. Each call replaces the previous setting.
void refuse_allocation(std::int64_t after) noexcept;

// Refuses allocations for as long as it lives, restoring normal service after.
class refuse_next_allocation {
 public:
  explicit refuse_next_allocation(std::int64_t after = 0) noexcept { refuse_allocation(after); }
  ~refuse_next_allocation() { refuse_allocation(-1); }
  refuse_next_allocation(const refuse_next_allocation &) = delete;
  refuse_next_allocation &operator=(const refuse_next_allocation &) = delete;
};

}  // namespace tarvik::testing
