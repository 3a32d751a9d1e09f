/*
 * Gathers the CPU's feature bits and the OS's register-state bits into a cpu_report, then matches
 * it against what each instruction set needs. read_cpu_report fills the report, report_allows
 * judges one set against it, and best_allowed takes the first match, so the order of all_isas() is
 * the order of preference. best_isa keeps its answer in g_best, while supported detects afresh on
 * each call.
 */
#include "dispatch.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TARVIK_CPUID 1
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#define TARVIK_AUXV 1
#endif

namespace tarvik::kernels {
namespace {

#ifdef TARVIK_CPUID
std::uint64_t read_xcr0() noexcept {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  // Index 0 in ecx selects XCR0, whose high half comes back in edx and low half in eax.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

// Reads each leaf once: one already in the report is left as it is.
void read_leaf(cpu_report &report, std::uint32_t leaf, std::uint32_t subleaf) noexcept {
  const std::size_t known = report.leaf_count;
  std::uint32_t *regs = report.registers(leaf, subleaf);
  // An unchanged count means the leaf was already there or the report is full; neither needs a
  // cpuid call.
  if (regs == nullptr || report.leaf_count == known) return;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Zero when the CPU has no such leaf: then it reports nothing.
  if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d) == 0) return;
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
}
#endif

// Written once by whichever call gets there first; every writer stores the
// same pointer, so relaxed order suffices and no lock is taken.
std::atomic<const isa_descriptor *> g_best{nullptr};

}  // namespace

bool cpu_report::has(const cpuid_bit &bit) const noexcept {
  for (std::size_t i = 0; i < leaf_count; ++i) {
    const leaf &l = leaves[i];
    if (l.leaf == bit.leaf && l.subleaf == bit.subleaf) {
      // The value of reg indexes regs, so it must follow the order eax, ebx, ecx, edx. For bit 5,
      // a register of 0x60 shifts to 3 and masks to 1.
      return ((l.regs[static_cast<int>(bit.reg)] >> bit.bit) & 1) != 0;
    }
  }
  return false;
}

std::uint32_t *cpu_report::registers(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
  for (std::size_t i = 0; i < leaf_count; ++i) {
    if (leaves[i].leaf == leaf && leaves[i].subleaf == subleaf) return leaves[i].regs;
  }
  // With no slot left, set() drops its bit and read_leaf() reads nothing, so has() answers false
  // for that leaf.
  if (leaf_count == max_leaves) return nullptr;
  leaves[leaf_count] = {leaf, subleaf, {0, 0, 0, 0}};
  return leaves[leaf_count++].regs;
}

void cpu_report::set(const cpuid_bit &bit) noexcept {
  if (std::uint32_t *regs = registers(bit.leaf, bit.subleaf)) {
    regs[static_cast<int>(bit.reg)] |= std::uint32_t{1} << bit.bit;
  }
}

cpu_report read_cpu_report() noexcept {
  cpu_report report;
#ifdef TARVIK_CPUID
  for (const isa_descriptor &isa : all_isas()) {
    for (const cpuid_bit &bit : isa.cpuid) read_leaf(report, bit.leaf, bit.subleaf);
  }
  // xgetbv exists only where the OS has enabled it (OSXSAVE).
  read_leaf(report, cpuid_bits::osxsave.leaf, cpuid_bits::osxsave.subleaf);
  // Without OSXSAVE xcr0 stays 0, which refuses any set with a nonzero xcr0 mask.
  if (report.has(cpuid_bits::osxsave)) report.xcr0 = read_xcr0();
#endif
#ifdef TARVIK_AUXV
  report.hwcap = getauxval(AT_HWCAP);
#endif
  return report;
}

bool report_allows(const cpu_report &report, const isa_descriptor &isa) noexcept {
  for (const cpuid_bit &bit : isa.cpuid) {
    if (!report.has(bit)) return false;
  }
  // Every bit of a mask must be present: mask 6 against xcr0 2 leaves 2 and is refused. A zero
  // mask always passes.
  return (report.xcr0 & isa.xcr0) == isa.xcr0 && (report.hwcap & isa.hwcap) == isa.hwcap;
}

bool supported(const isa_descriptor &isa) noexcept {
  return report_allows(read_cpu_report(), isa);
}

const isa_descriptor &best_allowed(const cpu_report &report) noexcept {
  for (const isa_descriptor &isa : all_isas()) {
    if (report_allows(report, isa)) return isa;
  }
  return scalar_isa();
}

const isa_descriptor &requested_or_best(const char *requested, const cpu_report &report) noexcept {
  const isa_descriptor *named = requested == nullptr ? nullptr : find_isa(requested);
  if (named != nullptr && report_allows(report, *named)) return *named;
  return best_allowed(report);
}

const isa_descriptor &best_isa() noexcept {
  const isa_descriptor *best = g_best.load(std::memory_order_relaxed);
  if (best == nullptr) {
    // The address outlives this call, so descriptors need static lifetime.
    best = &best_allowed(read_cpu_report());
    g_best.store(best, std::memory_order_relaxed);
  }
  return *best;
}

}  // namespace tarvik::kernels
