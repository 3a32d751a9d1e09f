// Which instruction sets a CPU and OS report allows, and the choice made.
#include <gtest/gtest.h>

#include "kernels/dispatch.h"

namespace {

using namespace tarvik::kernels;

constexpr std::uint32_t popcnt = 1u << 23, osxsave = 1u << 27, avx = 1u << 28;
constexpr std::uint32_t avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30, avx512vl = 1u << 31;
constexpr std::uint32_t vpopcntdq = 1u << 14;
constexpr std::uint64_t os_ymm = 0x7, os_zmm = 0xe7;

TEST(Dispatch, NeedsTheCpuAndTheOs) {
  const std::uint32_t leaf1 = popcnt | osxsave | avx;
  const std::uint32_t leaf7 = avx2 | avx512f | avx512bw | avx512vl;
  struct row {
    const char *what;
    cpu_report report;
    bool avx2, avx512, neon = false;
  };
  const row table[] = {
      {"nothing", {}, false, false},
      {"AVX2 CPU, OS saves YMM", {leaf1, avx2, 0, os_ymm}, true, false},
      {"AVX2 CPU, OS saves only SSE", {leaf1, avx2, 0, 0x3}, false, false},
      {"AVX2 CPU without OSXSAVE", {popcnt | avx, avx2, 0, os_ymm}, false, false},
      {"AVX2 CPU without POPCNT", {osxsave | avx, avx2, 0, os_ymm}, false, false},
      {"AVX-512 CPU, OS saves YMM only", {leaf1, leaf7, vpopcntdq, os_ymm}, true, false},
      {"AVX-512 CPU without VPOPCNTDQ", {leaf1, leaf7, 0, os_zmm}, true, false},
      {"AVX-512 CPU without VL", {leaf1, leaf7 & ~avx512vl, vpopcntdq, os_zmm}, true, false},
      {"AVX-512 with VPOPCNTDQ, OS saves ZMM", {leaf1, leaf7, vpopcntdq, os_zmm}, true, true},
      {"aarch64 with ASIMD", {.hwcap = hwcap_asimd}, false, false, true},
      {"aarch64 with all but ASIMD", {.hwcap = ~hwcap_asimd}, false, false, false},
  };
  for (const auto &r : table) {
    EXPECT_TRUE(report_allows(r.report, isa::scalar)) << r.what;
    EXPECT_EQ(report_allows(r.report, isa::avx2), r.avx2) << r.what;
    EXPECT_EQ(report_allows(r.report, isa::avx512), r.avx512) << r.what;
    EXPECT_EQ(report_allows(r.report, isa::neon), r.neon) << r.what;
  }
}

TEST(Dispatch, ChoosesTheBestSupportedOnceAndForAll) {
  const simd_ops &best = best_ops();
  EXPECT_EQ(&best, &best_ops());
  EXPECT_TRUE(isa_supported(best.id));
  for (isa better = static_cast<isa>(static_cast<int>(best.id) + 1);
       static_cast<int>(better) <= static_cast<int>(isa::neon);
       better = static_cast<isa>(static_cast<int>(better) + 1)) {
    EXPECT_FALSE(isa_supported(better)) << ops_for(better).name;
  }
}

}  // namespace
