#include "dispatch.h"

#include <atomic>
#include <cstdint>

#ifdef TARVIK_HAVE_X86_KERNELS
#include <cpuid.h>
#define TARVIK_X86 1
#endif

namespace tarvik::kernels {
namespace {

#ifdef TARVIK_X86
struct cpu_features {
  bool avx2 = false;
  bool avx512 = false;
};

std::uint64_t read_xcr0() noexcept {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

cpu_features detect() noexcept {
  cpu_features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  const bool popcnt = (c >> 23) & 1;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  if (!osxsave || !avx) return f;
  const std::uint64_t xcr0 = read_xcr0();
  const bool os_ymm = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
  const bool os_zmm = (xcr0 & 0xe6) == 0xe6;          // plus opmask, ZMM0-15 high, ZMM16-31
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  const bool avx2 = (b >> 5) & 1;
  const bool avx512f = (b >> 16) & 1;
  const bool avx512bw = (b >> 30) & 1;
  const bool avx512vl = (b >> 31) & 1;
  const bool vpopcntdq = (c >> 14) & 1;
  f.avx2 = os_ymm && avx2 && popcnt;
  f.avx512 = f.avx2 && os_zmm && avx512f && avx512bw && avx512vl && vpopcntdq;
  return f;
}
#endif

const simd_ops *choose() noexcept {
  for (isa which : {isa::avx512, isa::avx2}) {
    if (isa_supported(which)) return &ops_for(which);
  }
  return &scalar_ops();
}

// Written once by whichever call gets there first; every writer stores the
// same pointer, so relaxed order suffices and no lock is taken.
std::atomic<const simd_ops *> g_best{nullptr};

}  // namespace

bool isa_supported(isa which) noexcept {
  switch (which) {
    case isa::scalar:
      return true;
#ifdef TARVIK_X86
    case isa::avx2:
      return detect().avx2;
    case isa::avx512:
      return detect().avx512;
#endif
    default:
      return false;
  }
}

const simd_ops &ops_for(isa which) noexcept {
  switch (which) {
#ifdef TARVIK_HAVE_X86_KERNELS
    case isa::avx512:
      return avx512_ops();
    case isa::avx2:
      return avx2_ops();
#endif
    default:
      return scalar_ops();
  }
}

const simd_ops &best_ops() noexcept {
  const simd_ops *ops = g_best.load(std::memory_order_relaxed);
  if (ops == nullptr) {
    ops = choose();
    g_best.store(ops, std::memory_order_relaxed);
  }
  return *ops;
}

}  // namespace tarvik::kernels
