// The instruction set of the graph library's handles: the best one this CPU
// runs, or the one that the process's TARVIK_ISA names, where this CPU runs
// it (a name the library does not know, or cannot run here, is ignored).
// Read once, on first use. Only this library reads the variable: libtarvik's
// own exports always take the best table.
#pragma once

#include "kernels/isa/instruction_set.h"

namespace tarvik::graph {

const kernels::isa_descriptor &graph_isa() noexcept;

}  // namespace tarvik::graph
