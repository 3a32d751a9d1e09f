// The instruction sets, best first. A row exists when the build compiled its
// kernel file (cmake/instruction_sets.cmake defines TARVIK_ISA_<NAME> for
// each one it built); dispatch takes the first row the CPU and the OS allow.
//
// The cost constants are the estimates made when each table was written,
// from benchmark runs of that table on one pinned core. How each is measured:
// time the named inner loop alone, on inputs in cache, and divide by the
// units its comment gives. They are right when the automatic strategy of
// bench/similarity_bench.cpp is never slower than the forced other one.
#include <array>

#include "instruction_set.h"

namespace tarvik::kernels {

namespace {

constexpr cpuid_bit sse42{1, 0, cpuid_reg::ecx, 20, "SSE4.2"};
constexpr cpuid_bit popcnt{1, 0, cpuid_reg::ecx, 23, "POPCNT"};
constexpr cpuid_bit osxsave{1, 0, cpuid_reg::ecx, 27, "OSXSAVE"};
constexpr cpuid_bit avx{1, 0, cpuid_reg::ecx, 28, "AVX"};
constexpr cpuid_bit avx2{7, 0, cpuid_reg::ebx, 5, "AVX2"};
constexpr cpuid_bit avx512f{7, 0, cpuid_reg::ebx, 16, "AVX512F"};
constexpr cpuid_bit avx512dq{7, 0, cpuid_reg::ebx, 17, "AVX512DQ"};
constexpr cpuid_bit avx512bw{7, 0, cpuid_reg::ebx, 30, "AVX512BW"};
constexpr cpuid_bit avx512vl{7, 0, cpuid_reg::ebx, 31, "AVX512VL"};
constexpr cpuid_bit avx512vpopcntdq{7, 0, cpuid_reg::ecx, 14, "AVX512_VPOPCNTDQ"};

// XCR0 state components.
constexpr std::uint64_t xcr0_sse = 1u << 1, xcr0_avx = 1u << 2;
constexpr std::uint64_t xcr0_opmask = 1u << 5, xcr0_zmm_hi256 = 1u << 6, xcr0_hi16_zmm = 1u << 7;
constexpr std::uint64_t xcr0_ymm = xcr0_sse | xcr0_avx;
constexpr std::uint64_t xcr0_zmm = xcr0_ymm | xcr0_opmask | xcr0_zmm_hi256 | xcr0_hi16_zmm;

}  // namespace

#if TARVIK_ISA_AVX512
extern const simd_ops avx512_kernels;
namespace {
constexpr cpuid_bit avx512_needs[] = {popcnt,  osxsave,  avx,      avx2,    avx512f,
                                      avx512dq, avx512bw, avx512vl, avx512vpopcntdq};
constexpr isa_descriptor avx512_row{
    .name = "avx512",
    .cpuid = avx512_needs,
    .xcr0 = xcr0_zmm,
    .hwcap = 0,
    .hwcap2 = 0,
    .costs =
        {
            // count_tile, VPOPCNTQ on 64-byte chunks: per row pair and chunk.
            .pair_chunk_ns = 0.2,
            // similarities, eight lanes at a time: per value.
            .value_ns = 0.3,
            // add_bits, sixteen 32-bit lanes at a time: per 16 entries.
            .bit_chunk_ns = 0.5,
        },
    .kernels = avx512_kernels,
};
}  // namespace
#endif

#if TARVIK_ISA_AVX2
extern const simd_ops avx2_kernels;
namespace {
constexpr cpuid_bit avx2_needs[] = {popcnt, osxsave, avx, avx2};
constexpr isa_descriptor avx2_row{
    .name = "avx2",
    .cpuid = avx2_needs,
    .xcr0 = xcr0_ymm,
    .hwcap = 0,
    .hwcap2 = 0,
    .costs =
        {
            // count_tile, nibble lookups (VPSHUFB) and VPSADBW: per row pair
            // and chunk; 2.0-2.8 ns measured (64 x 64 tiles of 32- to
            // 128-word rows, repeated in cache, on a Zen 3 core).
            .pair_chunk_ns = 2.4,
            // similarities, two 4-wide divisions per 4 values: per value;
            // 0.83-0.86 ns measured (8,000 values in cache, Zen 3).
            .value_ns = 0.85,
            // add_bits, four variable shifts per broadcast 32 bits: per 16
            // entries. 2.5 ns measured against 0.75 ns per scattered
            // increment (8,000 entries in cache, Zen 3), so the pass pays
            // above about a fifth of n; 1.7 puts that break-even against the
            // sparse estimate's 0.5 ns increment.
            .bit_chunk_ns = 1.7,
        },
    .kernels = avx2_kernels,
};
}  // namespace
#endif

#if TARVIK_ISA_X86_64_V2
extern const simd_ops x86_64_v2_kernels;
namespace {
// SSE state needs no check: every x86-64 OS saves it.
constexpr cpuid_bit x86_64_v2_needs[] = {sse42, popcnt};
constexpr isa_descriptor x86_64_v2_row{
    .name = "x86_64_v2",
    .cpuid = x86_64_v2_needs,
    .xcr0 = 0,
    .hwcap = 0,
    .hwcap2 = 0,
    .costs =
        {
            // count_tile, eight POPCNTs in 4 x 2 register tiles: per row pair
            // and chunk; 3.2-5.5 ns measured (64 x 64 tiles of 32-word rows,
            // repeated in cache, on a Zen 3 core).
            .pair_chunk_ns = 4.0,
            // similarities, two values per DIVPD: per value; 1.6-1.9 ns
            // measured (4096 values in cache).
            .value_ns = 1.7,
            // No add_bits in this table.
            .bit_chunk_ns = 0.0,
        },
    .kernels = x86_64_v2_kernels,
};
}  // namespace
#endif

#if TARVIK_ISA_NEON
extern const simd_ops neon_kernels;
namespace {
// HWCAP_ASIMD of the aarch64 Linux ABI.
constexpr std::uint64_t hwcap_asimd = 1u << 1;
constexpr isa_descriptor neon_row{
    .name = "neon",
    .cpuid = {},
    .xcr0 = 0,
    .hwcap = hwcap_asimd,
    .hwcap2 = 0,
    .costs =
        {
            // Not timed: no aarch64 machine was at hand. Estimates from the
            // instructions of each loop in GCC 12's code for neon.cpp,
            // on a core with two 128-bit vector pipes (Neoverse N1) at
            // 2.5 GHz; cores with four pipes take about half.
            // count_tile, AND, CNT and UADALP on 16-byte chunks: 12 vector
            // instructions per row pair and 64-byte chunk, 6 cycles.
            .pair_chunk_ns = 2.4,
            // similarities, two lanes at a time, bound by the two-lane
            // divisions (one of the two from a table in runs of degree
            // below 32): per value.
            .value_ns = 2.0,
            // No add_bits in this table.
            .bit_chunk_ns = 0.0,
        },
    .kernels = neon_kernels,
};
}  // namespace
#endif

extern const simd_ops scalar_kernels;
namespace {
constexpr isa_descriptor scalar_row{
    .name = "scalar",
    .cpuid = {},
    .xcr0 = 0,
    .hwcap = 0,
    .hwcap2 = 0,
    .costs =
        {
            // count_tile, a Harley-Seal adder tree (POPCNT or CNT where the
            // baseline has one): per row pair and chunk; 8-15 ns measured on
            // x86-64 (64 x 64 tiles of 32-word rows, repeated in cache, on a
            // Zen 3 core).
            .pair_chunk_ns = 9.0,
            // similarities, vectorised where the baseline divides two doubles
            // at once (SSE2, NEON): per value; 1.6-1.9 ns measured on x86-64
            // (4096 values in cache).
            .value_ns = 1.7,
            // No add_bits in this table.
            .bit_chunk_ns = 0.0,
        },
    .kernels = scalar_kernels,
};

constexpr std::array rows{
#if TARVIK_ISA_AVX512
    avx512_row,
#endif
#if TARVIK_ISA_AVX2
    avx2_row,
#endif
#if TARVIK_ISA_X86_64_V2
    x86_64_v2_row,
#endif
#if TARVIK_ISA_NEON
    neon_row,
#endif
    scalar_row,
};

}  // namespace

std::span<const isa_descriptor> all_isas() noexcept { return rows; }

const isa_descriptor &scalar_isa() noexcept { return rows.back(); }

const isa_descriptor *find_isa(std::string_view name) noexcept {
  for (const isa_descriptor &row : rows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace tarvik::kernels
