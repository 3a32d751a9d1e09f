// Prints the CPU, the instruction sets this machine runs and the one the
// library chose, registers the benchmarks for them, and runs them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kernels/dispatch.h"
#include "registry.h"
#include "support/kernel_choices.h"

namespace {

// The model name, with the family and model numbers where the name alone
// does not say which generation it is.
std::string cpu_name() {
  std::ifstream info("/proc/cpuinfo");
  std::string name, family, model;
  const auto value = [](const std::string &line) {
    const auto colon = line.find(':');
    return colon == std::string::npos || colon + 2 > line.size() ? std::string() : line.substr(colon + 2);
  };
  for (std::string line; std::getline(info, line) && (name.empty() || family.empty() || model.empty());) {
    if (line.rfind("model name", 0) == 0) {
      name = value(line);
    } else if (line.rfind("cpu family", 0) == 0) {
      family = value(line);
    } else if (line.rfind("model", 0) == 0 && line.find(':') != std::string::npos &&
               line.substr(0, line.find(':')).find_first_not_of("model \t") == std::string::npos) {
      model = value(line);
    }
  }
  if (name.empty()) return "unknown";
  return family.empty() ? name : name + " (family " + family + ", model " + model + ")";
}

}  // namespace

int main(int argc, char **argv) {
  std::printf("CPU: %s\n", cpu_name().c_str());
  std::printf("instruction sets run here:");
  for (const auto *isa : tarvik::testing::supported_isas()) std::printf(" %s", isa->name);
  std::printf("\ntarvik kernel chosen at run time: %s\n", tarvik::kernels::best_isa().name);
  tarvik::bench::register_similarity_benchmarks();
  tarvik::bench::register_scaling_benchmarks();
  tarvik::bench::register_strategy_benchmarks();
  tarvik::bench::register_calibration_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
