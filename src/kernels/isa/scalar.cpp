// Plain C++ for any CPU, with the target's baseline instructions only: the
// path that always exists.
#include <cmath>
#include <cstring>

#include "ops.h"

namespace tarvik::kernels {
namespace {

#include "portable_kernels.inc"

#include "ops_table.inc"

// Costs per row pair and 64-byte chunk, per value, per 16 entries of bitmap.
constexpr simd_ops table = make_table(isa::scalar, "scalar", nullptr, 2.0, 2.0, 0.0);

}  // namespace

const simd_ops &scalar_ops() noexcept { return table; }

}  // namespace tarvik::kernels
