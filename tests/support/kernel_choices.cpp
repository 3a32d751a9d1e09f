#include "kernel_choices.h"

#include "kernels/dispatch.h"

namespace tarvik::testing {

std::vector<const kernels::isa_descriptor *> supported_isas() {
  std::vector<const kernels::isa_descriptor *> all;
  for (const kernels::isa_descriptor &which : kernels::all_isas()) {
    if (kernels::supported(which)) all.push_back(&which);
  }
  return all;
}

std::string isa_label(const kernels::isa_descriptor *which) { return which->name; }

}  // namespace tarvik::testing
