// Chooses the instruction set once, from what the CPU and the OS support.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/instruction_set.h"

namespace tarvik::kernels {

// What cpuid, xgetbv and the auxiliary vector report, kept apart from
// reading them so that every combination can be tested.
struct cpu_report {
  struct leaf {
    std::uint32_t leaf;
    std::uint32_t subleaf;
    std::uint32_t regs[4];  // eax, ebx, ecx, edx
  };
  static constexpr std::size_t max_leaves = 8;
  leaf leaves[max_leaves] = {};
  std::size_t leaf_count = 0;
  std::uint64_t xcr0 = 0;    // the register state the OS saves (x86)
  std::uint64_t hwcap = 0;  // getauxval(AT_HWCAP) (aarch64)

  // Whether cpuid reported this bit (leaves never read report nothing).
  bool has(const cpuid_bit &bit) const noexcept;
  // Records the bit as set, as cpuid would report it.
  void set(const cpuid_bit &bit) noexcept;
  // The registers of a leaf, added with all bits clear if new; null when
  // there is no room left.
  std::uint32_t *registers(std::uint32_t leaf, std::uint32_t subleaf) noexcept;
};

// This CPU and OS, for every feature any built instruction set asks about.
cpu_report read_cpu_report() noexcept;

// Whether a report allows the instruction set's code: one loop over its
// needs, CPU and OS alike.
bool report_allows(const cpu_report &report, const isa_descriptor &isa) noexcept;

// Whether this CPU and OS can run the instruction set's code.
bool supported(const isa_descriptor &isa) noexcept;

// The first instruction set of all_isas() that the report allows (the
// scalar one allows every report).
const isa_descriptor &best_allowed(const cpu_report &report) noexcept;

// best_allowed() for this CPU and OS, detected on first use and kept.
const isa_descriptor &best_isa() noexcept;

// The built instruction set named `requested` where the report allows it,
// else best_allowed(report): a name that is empty, unknown or beyond this
// CPU changes nothing. The name comes from the caller; nothing here reads
// the environment.
const isa_descriptor &requested_or_best(const char *requested, const cpu_report &report) noexcept;

}  // namespace tarvik::kernels
