// One row of chua_like_norm: the exported function, or the internal entry on
// a given instruction set and strategy, labelled with the instruction set and
// the strategy that ran. Shared by every file that registers such rows.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "kernels/dispatch.h"
#include "kernels/similarity.h"
#include "registry.h"
#include "workloads.h"

namespace tarvik::bench {

// The exported entry when isa is null, else the internal one with the
// instruction set and the strategy given.
void similarity(benchmark::State &state, workload_fn get, const kernels::isa_descriptor *isa,
                kernels::strategy how);

}  // namespace tarvik::bench
