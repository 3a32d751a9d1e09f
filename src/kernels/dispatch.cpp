#include "dispatch.h"

#include <atomic>
#include <cstdint>

#ifdef TARVIK_HAVE_X86_KERNELS
#include <cpuid.h>
#define TARVIK_X86 1
#endif
#ifdef TARVIK_HAVE_NEON_KERNELS
#include <sys/auxv.h>
#endif

namespace tarvik::kernels {
namespace {

#ifdef TARVIK_X86
std::uint64_t read_xcr0() noexcept {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

cpu_report read_cpu() noexcept {
  cpu_report report;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return report;
  report.leaf1_ecx = c;
  // xgetbv exists only where the OS has enabled it (OSXSAVE).
  if ((c >> 27) & 1) report.xcr0 = read_xcr0();
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
    report.leaf7_ebx = b;
    report.leaf7_ecx = c;
  }
  return report;
}
#elif defined(TARVIK_HAVE_NEON_KERNELS)
cpu_report read_cpu() noexcept {
  cpu_report report;
  report.hwcap = getauxval(AT_HWCAP);
  return report;
}
#endif

// Whether this build has the table's code at all.
constexpr bool built(isa which) noexcept {
  switch (which) {
    case isa::scalar:
      return true;
    case isa::avx2:
    case isa::avx512:
#ifdef TARVIK_HAVE_X86_KERNELS
      return true;
#else
      return false;
#endif
    case isa::neon:
#ifdef TARVIK_HAVE_NEON_KERNELS
      return true;
#else
      return false;
#endif
  }
  return false;
}

const simd_ops *choose() noexcept {
  for (isa which : {isa::avx512, isa::avx2, isa::neon}) {
    if (isa_supported(which)) return &ops_for(which);
  }
  return &scalar_ops();
}

// Written once by whichever call gets there first; every writer stores the
// same pointer, so relaxed order suffices and no lock is taken.
std::atomic<const simd_ops *> g_best{nullptr};

}  // namespace

bool report_allows(const cpu_report &report, isa which) noexcept {
  const auto bit = [](std::uint64_t word, int at) { return ((word >> at) & 1) != 0; };
  const bool os_ymm = (report.xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool os_zmm = (report.xcr0 & 0xe6) == 0xe6;  // and opmask, ZMM upper halves, ZMM16-31
  const bool avx2 = os_ymm && bit(report.leaf1_ecx, 27) && bit(report.leaf1_ecx, 28) &&
                    bit(report.leaf1_ecx, 23) && bit(report.leaf7_ebx, 5);
  switch (which) {
    case isa::scalar:
      return true;
    case isa::avx2:
      return avx2;
    case isa::avx512:
      return avx2 && os_zmm && bit(report.leaf7_ebx, 16) && bit(report.leaf7_ebx, 30) &&
             bit(report.leaf7_ebx, 31) && bit(report.leaf7_ecx, 14);
    case isa::neon:
      return (report.hwcap & hwcap_asimd) != 0;
  }
  return false;
}

bool isa_supported(isa which) noexcept {
#if defined(TARVIK_HAVE_X86_KERNELS) || defined(TARVIK_HAVE_NEON_KERNELS)
  return built(which) && report_allows(read_cpu(), which);
#else
  return which == isa::scalar;
#endif
}

const simd_ops &ops_for(isa which) noexcept {
  switch (which) {
#ifdef TARVIK_HAVE_X86_KERNELS
    case isa::avx512:
      return avx512_ops();
    case isa::avx2:
      return avx2_ops();
#endif
#ifdef TARVIK_HAVE_NEON_KERNELS
    case isa::neon:
      return neon_ops();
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
