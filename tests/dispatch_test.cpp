// Which instruction sets a CPU and OS report allows, and the choice made.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/dispatch.h"

namespace {

using namespace tarvik::kernels;

// A report with exactly what the instruction set asks for.
cpu_report exactly_enough(const isa_descriptor &isa) {
  cpu_report report;
  for (const cpuid_bit &bit : isa.cpuid) report.set(bit);
  report.xcr0 = isa.xcr0;
  report.hwcap = isa.hwcap;
  return report;
}

TEST(Dispatch, EveryNeedOfEveryInstructionSetIsChecked) {
  for (const isa_descriptor &isa : all_isas()) {
    SCOPED_TRACE(isa.name);
    EXPECT_TRUE(report_allows(exactly_enough(isa), isa));
    for (const cpuid_bit &missing : isa.cpuid) {
      cpu_report report = exactly_enough(isa);
      report.registers(missing.leaf, missing.subleaf)[static_cast<int>(missing.reg)] &=
          ~(std::uint32_t{1} << missing.bit);
      EXPECT_FALSE(report_allows(report, isa)) << "without " << missing.name;
    }
    struct os_word {
      const char *what;
      std::uint64_t cpu_report::*field;
      std::uint64_t isa_descriptor::*need;
    };
    const os_word words[] = {{"XCR0", &cpu_report::xcr0, &isa_descriptor::xcr0},
                             {"HWCAP", &cpu_report::hwcap, &isa_descriptor::hwcap}};
    for (const os_word &w : words) {
      for (int at = 0; at < 64; ++at) {
        const std::uint64_t one = std::uint64_t{1} << at;
        if ((isa.*w.need & one) == 0) continue;
        cpu_report report = exactly_enough(isa);
        report.*w.field &= ~one;
        EXPECT_FALSE(report_allows(report, isa)) << "without " << w.what << " bit " << at;
      }
    }
  }
}

// The instruction sets cmake/instruction_sets.cmake builds for this
// target, best first, by the same predefined macros it asks the compiler for.
std::vector<std::string_view> built_here() {
#if defined(__x86_64__)
  return {"avx512", "avx2", "x86_64_v2", "scalar"};
#elif defined(__AARCH64EL__)
  return {"neon", "scalar"};
#else
  return {"scalar"};
#endif
}

TEST(Dispatch, BuildsEveryInstructionSetOfItsTarget) {
  std::vector<std::string_view> built;
  for (const isa_descriptor &isa : all_isas()) built.push_back(isa.name);
  EXPECT_EQ(built, built_here());
}

// Reports as real CPUs and OSes give them, and the choice on each target:
// an x86 report has no HWCAP, an aarch64 one no cpuid, so each target
// passes over the other's reports to scalar. Every set named is built
// (BuildsEveryInstructionSetOfItsTarget), so every row is checked.
TEST(Dispatch, KnownCpus) {
  using namespace cpuid_bits;
  const cpuid_bit f = avx512f, dq = avx512dq, bw = avx512bw, vl = avx512vl, vpopcntdq = avx512vpopcntdq;
  // XCR0 as OSes set it (x87 always), written out rather than taken from
  // the library's own names.
  constexpr std::uint64_t os_sse = 0x3, os_ymm = 0x7, os_zmm = 0xe7;
  constexpr std::uint64_t hwcap_fp = 1u << 0, hwcap_asimd = 1u << 1;
  struct row {
    const char *what;
    std::initializer_list<cpuid_bit> bits;
    std::uint64_t xcr0;
    std::uint64_t hwcap;
    const char *on_x86_64;
    const char *on_aarch64;
  };
  const row table[] = {
      {"nothing", {}, 0, 0, "scalar", "scalar"},
      {"x86-64-v2 CPU", {sse42, popcnt}, 0, 0, "x86_64_v2", "scalar"},
      {"SSE4.2 CPU without POPCNT", {sse42}, 0, 0, "scalar", "scalar"},
      {"POPCNT CPU without SSE4.2", {popcnt}, 0, 0, "scalar", "scalar"},
      {"AVX2 CPU with SSE4.2, OS saves only SSE", {sse42, popcnt, osxsave, avx, avx2}, os_sse, 0, "x86_64_v2", "scalar"},
      {"AVX2 CPU with SSE4.2, OS saves YMM", {sse42, popcnt, osxsave, avx, avx2}, os_ymm, 0, "avx2", "scalar"},
      {"AVX2 CPU, OS saves YMM", {popcnt, osxsave, avx, avx2}, os_ymm, 0, "avx2", "scalar"},
      {"AVX2 CPU, OS saves only SSE", {popcnt, osxsave, avx, avx2}, os_sse, 0, "scalar", "scalar"},
      {"AVX2 CPU without OSXSAVE", {popcnt, avx, avx2}, os_ymm, 0, "scalar", "scalar"},
      {"AVX2 CPU without POPCNT", {osxsave, avx, avx2}, os_ymm, 0, "scalar", "scalar"},
      {"AVX-512 CPU, OS saves YMM only", {popcnt, osxsave, avx, avx2, f, dq, bw, vl, vpopcntdq}, os_ymm, 0, "avx2", "scalar"},
      {"AVX-512 CPU without VPOPCNTDQ", {popcnt, osxsave, avx, avx2, f, dq, bw, vl}, os_zmm, 0, "avx2", "scalar"},
      {"AVX-512 CPU without VL", {popcnt, osxsave, avx, avx2, f, dq, bw, vpopcntdq}, os_zmm, 0, "avx2", "scalar"},
      {"AVX-512 CPU without DQ", {popcnt, osxsave, avx, avx2, f, bw, vl, vpopcntdq}, os_zmm, 0, "avx2", "scalar"},
      {"AVX-512 with VPOPCNTDQ, OS saves ZMM", {popcnt, osxsave, avx, avx2, f, dq, bw, vl, vpopcntdq}, os_zmm, 0, "avx512", "scalar"},
      {"aarch64 Linux with FP and ASIMD", {}, 0, hwcap_fp | hwcap_asimd, "scalar", "neon"},
      {"aarch64 Linux with FP only", {}, 0, hwcap_fp, "scalar", "scalar"},
  };
  for (const row &r : table) {
#if defined(__x86_64__)
    const char *best = r.on_x86_64;
#elif defined(__AARCH64EL__)
    const char *best = r.on_aarch64;
#else
    const char *best = "scalar";
#endif
    cpu_report report;
    for (const cpuid_bit &bit : r.bits) report.set(bit);
    report.xcr0 = r.xcr0;
    report.hwcap = r.hwcap;
    EXPECT_STREQ(best_allowed(report).name, best) << r.what;
  }
}

// A table asked for by name is taken where the report allows it; a name
// that is unknown, empty, absent or beyond the report gives the best allowed.
TEST(Dispatch, RequestedTableWhereTheReportAllowsIt) {
  using namespace cpuid_bits;
  cpu_report none;
#if defined(__x86_64__)
  cpu_report avx2_cpu;
  for (const cpuid_bit &bit : {sse42, popcnt, osxsave, avx, avx2}) avx2_cpu.set(bit);
  avx2_cpu.xcr0 = 0x7;
  struct row {
    const cpu_report *report;
    const char *requested;
    const char *want;
  };
  const row table[] = {
      {&avx2_cpu, "avx2", "avx2"},      {&avx2_cpu, "x86_64_v2", "x86_64_v2"}, {&avx2_cpu, "scalar", "scalar"},
      {&avx2_cpu, "avx512", "avx2"},    {&avx2_cpu, "AVX2", "avx2"},           {&avx2_cpu, "neon", "avx2"},
      {&avx2_cpu, "", "avx2"},          {&avx2_cpu, nullptr, "avx2"},          {&none, "avx2", "scalar"},
      {&none, "x86_64_v2", "scalar"},
  };
  for (const row &r : table) {
    EXPECT_STREQ(requested_or_best(r.requested, *r.report).name, r.want) << (r.requested ? r.requested : "(null)");
  }
#endif
  EXPECT_STREQ(requested_or_best("scalar", none).name, "scalar");
  EXPECT_STREQ(requested_or_best("no such table", none).name, "scalar");
  const cpu_report here = read_cpu_report();
  for (const isa_descriptor &isa : all_isas()) {
    EXPECT_EQ(&requested_or_best(isa.name, here), supported(isa) ? &isa : &best_isa()) << isa.name;
  }
}

TEST(Dispatch, OneListBestFirstEndingWithScalar) {
  const auto isas = all_isas();
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(&isas.back(), &scalar_isa());
  EXPECT_TRUE(scalar_isa().cpuid.empty());
  std::set<std::string_view> names;
  for (const isa_descriptor &isa : isas) {
    EXPECT_TRUE(names.insert(isa.name).second) << isa.name;
    EXPECT_EQ(find_isa(isa.name), &isa);
  }
  EXPECT_EQ(find_isa("no such set"), nullptr);
}

TEST(Dispatch, ChoosesTheBestSupportedOnceAndForAll) {
  const isa_descriptor &best = best_isa();
  EXPECT_EQ(&best, &best_isa());
  EXPECT_EQ(&best, &best_allowed(read_cpu_report()));
  EXPECT_TRUE(supported(best));
  for (const isa_descriptor &isa : all_isas()) {
    if (&isa == &best) break;
    EXPECT_FALSE(supported(isa)) << isa.name;
  }
}

}  // namespace
