// The instruction set that the package's graph library counts with.
#include "glue.h"
#include "tarvik_graph.h"

extern "C" SEXP tarvik_r_graph_isa() { return Rf_mkString(tarvik_graph_isa()); }
