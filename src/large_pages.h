// A hint that a large block be backed by large pages where the system has
// them: arrays written in scattered order then miss the TLB far less. Only
// a hint: nothing else changes, and failure is ignored.
#pragma once

#include <cstddef>

namespace tarvik {

void prefer_large_pages(void *block, std::size_t bytes) noexcept;

// The pages that lie wholly inside a block of the heap's, given back to the
// system: they read as zeros until written again. For a block whose content
// is no longer needed but which is not yet released (a heap may keep
// released blocks' pages). Only a hint; failure is ignored.
void give_back_pages(void *block, std::size_t bytes) noexcept;

}  // namespace tarvik
