// The instruction sets, best first. A row exists when the build compiled its
// kernel file (cmake/instruction_sets.cmake defines TARVIK_ISA_<NAME> for
// each one it built); dispatch takes the first row the CPU and the OS allow.
//
// The cost constants are the estimates made when each table was written,
// from benchmark runs of that table on one pinned core. How each is measured:
// time the named inner loop alone, on inputs in cache, and divide by the
// units its comment gives. They are right when, in the benchmarks' rows
// with a forced strategy (bench/similarity_bench.cpp and
// bench/strategy_bench.cpp), the automatic strategy is never slower than the
// forced other one.
#include <array>

#include "instruction_set.h"

namespace tarvik::kernels {

// The tables, one per kernel file; only those of built files are named below.
extern const simd_ops avx512_kernels;
extern const simd_ops avx2_kernels;
extern const simd_ops x86_64_v2_kernels;
extern const simd_ops neon_kernels;
extern const simd_ops scalar_kernels;

namespace {

using namespace cpuid_bits;

// Needed by rows for x86 only; elsewhere unused.
[[maybe_unused]] constexpr cpuid_bit avx512_needs[] = {popcnt,  osxsave,  avx,      avx2,    avx512f,
                                      avx512dq, avx512bw, avx512vl, avx512vpopcntdq};
[[maybe_unused]] constexpr cpuid_bit avx2_needs[] = {popcnt, osxsave, avx, avx2};
// SSE state needs no check: every x86-64 OS saves it.
[[maybe_unused]] constexpr cpuid_bit x86_64_v2_needs[] = {sse42, popcnt};

constexpr std::array rows{
#if TARVIK_ISA_AVX512
    isa_descriptor{
        .name = "avx512",
        .cpuid = avx512_needs,
        .xcr0 = xcr0_bits::zmm,
        // Estimates only, never measured on this project's machines (none
        // has AVX-512). On one that has it, time each named loop as the note
        // at the top of this file says, on one pinned core, and check the
        // benchmarks' forced-strategy rows for this table.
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
    },
#endif
#if TARVIK_ISA_AVX2
    isa_descriptor{
        .name = "avx2",
        .cpuid = avx2_needs,
        .xcr0 = xcr0_bits::ymm,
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
                // column_sums, per listed row and group (a carry-save step on
                // 256 columns), and per row and group (the counts out of the
                // planes): 0.94-1.03 ns and 80-170 ns measured, against
                // 1.9-2.4 ns per pair chunk of count_tile in the same runs
                // (64 rows listing 100 or 1,000 of 2,048 slab rows, in cache,
                // on a Zen 3 core), scaled to the 2.4 above.
                .column_row_ns = 1.1,
                .column_pass_ns = 150,
            },
        .kernels = avx2_kernels,
    },
#endif
#if TARVIK_ISA_X86_64_V2
    isa_descriptor{
        .name = "x86_64_v2",
        .cpuid = x86_64_v2_needs,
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
                // column_sums, the portable adder tree on 64-bit words, per
                // listed row and group and per row and group: 1.7-3.3 ns and
                // 340-610 ns measured, against 2.6-4.3 ns per pair chunk of
                // count_tile in the same runs (as for AVX2), scaled to the
                // 4.0 above.
                .column_row_ns = 2.7,
                .column_pass_ns = 480,
            },
        .kernels = x86_64_v2_kernels,
    },
#endif
#if TARVIK_ISA_NEON
    isa_descriptor{
        .name = "neon",
        .hwcap = hwcap_bits::asimd,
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
    },
#endif
    isa_descriptor{
        .name = "scalar",
        .costs =
            {
                // count_tile, a Harley-Seal adder tree where the baseline has
                // no bit-count instruction (x86-64), the 4 x 2 register tile of
                // bit counts where it has one (aarch64 CNT, s390x z196 POPCNT):
                // per row pair and chunk; 8-15 ns measured on x86-64 (64 x 64
                // tiles of 32-word rows, repeated in cache, on a Zen 3 core).
                .pair_chunk_ns = 9.0,
                // similarities, vectorised where the baseline divides two doubles
                // at once (SSE2, NEON): per value; 1.6-1.9 ns measured on x86-64
                // (4096 values in cache).
                .value_ns = 1.7,
                // No add_bits in this table.
                .bit_chunk_ns = 0.0,
                // column_sums, as for x86-64-v2: 1.7-3.6 ns and 330-590 ns
                // measured against 6.9-11.3 ns per pair chunk in the same
                // runs, scaled to the 9.0 above.
                .column_row_ns = 2.2,
                .column_pass_ns = 400,
            },
        .kernels = scalar_kernels,
    },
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
