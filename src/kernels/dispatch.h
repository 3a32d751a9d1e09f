// Chooses the instruction set once, from what the CPU and the OS support.
#pragma once

#include <cstdint>

#include "isa/ops.h"

namespace tarvik::kernels {

// What cpuid and xgetbv (on x86) or the kernel's HWCAP (on aarch64) report,
// and the instruction sets that allows; kept apart from reading them so that
// every combination can be tested.
struct cpu_report {
  std::uint32_t leaf1_ecx = 0;   // cpuid(1).ecx: POPCNT, OSXSAVE, AVX
  std::uint32_t leaf7_ebx = 0;   // cpuid(7, 0).ebx: AVX2, AVX-512 F, BW, VL
  std::uint32_t leaf7_ecx = 0;   // cpuid(7, 0).ecx: VPOPCNTDQ
  std::uint64_t xcr0 = 0;        // the register state the OS saves
  std::uint64_t hwcap = 0;       // getauxval(AT_HWCAP): ASIMD
};

// HWCAP_ASIMD of the aarch64 Linux ABI, here so that reports can be tested anywhere.
inline constexpr std::uint64_t hwcap_asimd = 1u << 1;
bool report_allows(const cpu_report &report, isa which) noexcept;

// Whether this build has the given table and this CPU and OS can run it.
bool isa_supported(isa which) noexcept;

// The table of an instruction set; only call its functions if supported.
const simd_ops &ops_for(isa which) noexcept;

// The best supported table, detected on first use and kept.
const simd_ops &best_ops() noexcept;

}  // namespace tarvik::kernels
