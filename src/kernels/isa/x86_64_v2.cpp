// x86-64-v2: SSE4.2 and POPCNT, which every x86-64 CPU of the last fifteen
// years has. The portable loops compiled for it: two comparisons per
// instruction in the reading pass, POPCNT in the counting tiles, streaming
// stores on the way out.
#include <nmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ops.h"

namespace tarvik::kernels {
namespace {

#include "portable_kernels.inc"

static_assert(TARVIK_PORTABLE_X86_V2 && TARVIK_PORTABLE_POPCOUNT,
              "this file is built with -msse4.2 -mpopcnt");

#include "ops_table.inc"

}  // namespace

// Its descriptor, with the CPU features it needs, is in instruction_sets.cpp.
extern const simd_ops x86_64_v2_kernels;
constinit const simd_ops x86_64_v2_kernels = make_table(nullptr, nullptr, column_sums);

}  // namespace tarvik::kernels
