#include "isa_choice.h"

#include <atomic>
#include <cstdlib>

#include "kernels/dispatch.h"

namespace tarvik::graph {
namespace {

// Written once by whichever call gets there first; every writer stores the
// same pointer (the variable is read again only by a call that found none).
std::atomic<const kernels::isa_descriptor *> g_chosen{nullptr};

}  // namespace

const kernels::isa_descriptor &graph_isa() noexcept {
  const kernels::isa_descriptor *chosen = g_chosen.load(std::memory_order_relaxed);
  if (chosen == nullptr) {
    chosen = &kernels::requested_or_best(std::getenv("TARVIK_ISA"), kernels::read_cpu_report());
    g_chosen.store(chosen, std::memory_order_relaxed);
  }
  return *chosen;
}

}  // namespace tarvik::graph
