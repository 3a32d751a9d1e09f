#include "large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarvik {

#if defined(__linux__)
namespace {

// The advice for the pages of `page` bytes (a power of two) that lie wholly
// inside the block; nothing where there is none.
void advise_whole_pages(void *block, std::size_t bytes, std::uintptr_t page, int advice) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void *>(first), last - first, advice);
}

}  // namespace
#endif

void prefer_large_pages(void *block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The 2 MiB pages that lie wholly inside the block; blocks below 4 MiB
  // are left alone.
  constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
  if (block == nullptr || bytes < 2 * page) return;
  advise_whole_pages(block, bytes, page, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

void give_back_pages(void *block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
  const long size = sysconf(_SC_PAGESIZE);
  if (block == nullptr || size <= 0) return;
  advise_whole_pages(block, bytes, static_cast<std::uintptr_t>(size), MADV_DONTNEED);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace tarvik
