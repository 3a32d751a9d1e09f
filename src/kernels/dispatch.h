// Chooses the instruction set once, from what the CPU and the OS support.
#pragma once

#include "isa/ops.h"

namespace tarvik::kernels {

// Whether this CPU and OS can run the given table's code.
bool isa_supported(isa which) noexcept;

// The table of an instruction set; only call its functions if supported.
const simd_ops &ops_for(isa which) noexcept;

// The best supported table, detected on first use and kept.
const simd_ops &best_ops() noexcept;

}  // namespace tarvik::kernels
