// Prints the CPU, the instruction sets this machine runs and the one the
// library chose, registers the benchmarks for them, and runs them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kernels/dispatch.h"
#include "registry.h"

namespace {

std::string cpu_name() {
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char **argv) {
  std::printf("CPU: %s\n", cpu_name().c_str());
  std::printf("instruction sets run here:");
  for (const auto &isa : tarvik::kernels::all_isas()) {
    if (tarvik::kernels::supported(isa)) std::printf(" %s", isa.name);
  }
  std::printf("\ntarvik kernel chosen at run time: %s\n", tarvik::kernels::best_isa().name);
  tarvik::bench::register_similarity_benchmarks();
  tarvik::bench::register_scaling_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
