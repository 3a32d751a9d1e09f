// Prints which instruction set the library chose, then runs the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "kernels/dispatch.h"

int main(int argc, char **argv) {
  std::printf("tarvik kernel chosen at run time: %s\n", tarvik::kernels::best_isa().name);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
