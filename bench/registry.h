// Benchmarks registered at start-up, once the instruction sets this machine
// supports are known.
#pragma once

namespace tarvik::bench {

void register_similarity_benchmarks();
void register_scaling_benchmarks();
void register_strategy_benchmarks();

}  // namespace tarvik::bench
