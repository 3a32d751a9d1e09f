// Plain C++ for any CPU, with the target's baseline instructions only: the
// path that always exists, and the last row of instruction_sets.cpp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "instruction_set.h"

// 32-bit x86 is built with SSE2 maths (cmake/toolchains/i686.cmake): x87
// arithmetic would round to another precision and change the bits.
static_assert(
#if defined(__i386__) && !defined(__SSE2_MATH__)
    false,
#else
    true,
#endif
    "32-bit x86 builds need -msse2 -mfpmath=sse");

namespace tarvik::kernels::scalar {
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

}  // namespace

extern const isa_descriptor descriptor;
constinit const isa_descriptor descriptor{
    .name = "scalar",
    .costs =
        {
            // count_tile, a Harley-Seal adder tree where the baseline has no
            // bit-count instruction (x86-64), the 4 x 2 register tile of bit
            // counts where it has one (aarch64 CNT, s390x z196 POPCNT): per
            // row pair and chunk; 8-15 ns measured on x86-64.
            .pair_chunk_ns = 9.0,
            // similarities, vectorised where the baseline divides two doubles
            // at once (SSE2, NEON): per value; 1.6-1.9 ns measured on x86-64.
            .value_ns = 1.7,
            // add_bits, the portable mask per lane (SSE2 on x86-64): per 16
            // entries; 2.5-2.9 ns against the 0.5 ns scattered increment of the
            // sparse estimate, scaled as measured against one, so that a
            // bitmap pays only for vertices in about a third of all runs.
            .bit_chunk_ns = 2.8,
            // column_sums, the adder tree on 64-bit words: per listed row and
            // group, and per row and group.
            .column_row_ns = 2.2,
            .column_pass_ns = 400,
        },
    .kernels = table,
};

}  // namespace tarvik::kernels::scalar
