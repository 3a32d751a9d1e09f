// Registers the .Call entry points; nothing else of the shared object is
// visible to R.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "glue.h"

namespace {

// Each row gives a name, an address and an argument count that must match glue.h, since R checks
// .Call's arguments against it (nine for tarvik_r_sparse_similarity); the null row ends the table.
const R_CallMethodDef entry_points[] = {
    {"tarvik_r_chua_like_norm", reinterpret_cast<DL_FUNC>(&tarvik_r_chua_like_norm), 1},
    {"tarvik_r_norm_2", reinterpret_cast<DL_FUNC>(&tarvik_r_norm_2), 2},
    {"tarvik_r_norm_lapl_graph", reinterpret_cast<DL_FUNC>(&tarvik_r_norm_lapl_graph), 2},
    {"tarvik_r_similarity", reinterpret_cast<DL_FUNC>(&tarvik_r_similarity), 4},
    {"tarvik_r_sparse_similarity", reinterpret_cast<DL_FUNC>(&tarvik_r_sparse_similarity), 9},
    {"tarvik_r_cancelled_calls", reinterpret_cast<DL_FUNC>(&tarvik_r_cancelled_calls), 0},
    {"tarvik_r_bound_calls", reinterpret_cast<DL_FUNC>(&tarvik_r_bound_calls), 0},
    {"tarvik_r_graph_isa", reinterpret_cast<DL_FUNC>(&tarvik_r_graph_isa), 0},
    {nullptr, nullptr, 0}};

}  // namespace

// R finds this by its name when it loads the library, so it must stay exported.
extern "C" attribute_visible void R_init_tarvik(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, entry_points, nullptr, nullptr);
  // Unregistered names are not searched for.
  R_useDynamicSymbols(dll, FALSE);
  // R code must pass symbol objects to .Call, not strings.
  R_forceSymbols(dll, TRUE);
}
