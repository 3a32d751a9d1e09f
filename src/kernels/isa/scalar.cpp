// Plain C++ for any CPU, with the target's baseline instructions only: the
// path that always exists.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ops.h"

namespace tarvik::kernels {
namespace {

#include "portable_kernels.inc"

#include "ops_table.inc"

}  // namespace

// Its descriptor, with the CPU features it needs, is in instruction_sets.cpp.
extern const simd_ops scalar_kernels;
constinit const simd_ops scalar_kernels = make_table(nullptr, nullptr, column_sums);

}  // namespace tarvik::kernels
