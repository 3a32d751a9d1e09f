#include "kernel_choices.h"

#include "kernels/dispatch.h"

namespace tarvik::testing {

std::vector<kernels::isa> supported_isas() {
  std::vector<kernels::isa> all;
  for (auto which : {kernels::isa::scalar, kernels::isa::avx2, kernels::isa::avx512}) {
    if (kernels::isa_supported(which)) all.push_back(which);
  }
  return all;
}

std::string isa_label(kernels::isa which) { return kernels::ops_for(which).name; }

}  // namespace tarvik::testing
