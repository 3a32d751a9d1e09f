// x86-64-v2: SSE4.2 and POPCNT, which every x86-64 CPU of the last fifteen
// years has. The portable loops compiled for it: two comparisons per
// instruction in the reading pass, POPCNT in the counting tiles, streaming
// stores on the way out.
#include <nmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "instruction_set.h"

// What this file's flags (-msse4.2 -mpopcnt) define.
static_assert(
#if defined(__SSE4_2__) && defined(__SSE4_1__) && defined(__SSSE3__) && defined(__POPCNT__)
    true,
#else
    false,
#endif
    "x86_64_v2.cpp is built with -msse4.2 -mpopcnt");

namespace tarvik::kernels::x86_64_v2 {
namespace {

namespace portable {
#include "portable_kernels.inc"
}  // namespace portable

constexpr simd_ops table{
    .positive_bits = portable::positive_bits,
    .count_tile = portable::count_tile,
    .column_sums = portable::column_sums,
    .similarities = portable::similarities,
    .mirror_tile = portable::mirror_tile,
    .store_run = portable::store_run,
    .finish_stores = portable::finish_stores,
    .finish_run = portable::finish_run,
    .finish_touched = portable::finish_touched<portable::similarities>,
    .add_bits = portable::add_bits,
    .scale_run = portable::scale_run,
    .scale_run_both = portable::scale_run_both,
};

// SSE state needs no check: every x86-64 OS saves it.
constexpr cpuid_bit needs[] = {cpuid_bits::sse42, cpuid_bits::popcnt};

}  // namespace

extern const isa_descriptor descriptor;
constinit const isa_descriptor descriptor{
    .name = "x86_64_v2",
    .cpuid = needs,
    .costs =
        {
            // count_tile, eight POPCNTs in 4 x 2 register tiles: per row pair
            // and chunk; 3.2-5.5 ns measured.
            .pair_chunk_ns = 4.0,
            // similarities, two values per DIVPD: per value; 1.6-1.9 ns
            // measured.
            .value_ns = 1.7,
            // add_bits, the portable mask per lane: per 16 entries; 1.8-2.9 ns
            // against the 0.5 ns scattered increment of the sparse estimate,
            // scaled as measured against one.
            .bit_chunk_ns = 2.6,
            // column_sums, the portable adder tree on 64-bit words: per listed
            // row and group, and per row and group.
            .column_row_ns = 2.7,
            .column_pass_ns = 480,
        },
    .kernels = table,
};

}  // namespace tarvik::kernels::x86_64_v2
