// A hint that a large block be backed by large pages where the system has
// them: arrays written in scattered order then miss the TLB far less. Only
// a hint: nothing else changes, and failure is ignored.
#pragma once

#include <cstddef>

namespace tarvik {

void prefer_large_pages(void *block, std::size_t bytes) noexcept;

}  // namespace tarvik
