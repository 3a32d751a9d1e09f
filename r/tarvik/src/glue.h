// The package's .Call entry points and the pieces they share. Every entry
// point checks its arguments before it computes, computes in plain C++ on
// buffers it owns (or R has given it), and only then calls back into R, so
// that no R error ever unwinds through C++ frames or a running thread.
#pragma once

#include <Rinternals.h>

extern "C" {
SEXP tarvik_r_chua_like_norm(SEXP m);
SEXP tarvik_r_norm_2(SEXP m, SEXP v);
SEXP tarvik_r_norm_lapl_graph(SEXP m, SEXP v);
SEXP tarvik_r_similarity(SEXP graph, SEXP workers, SEXP dimnames, SEXP interrupted);
SEXP tarvik_r_sparse_similarity(SEXP graph, SEXP top_k, SEXP min_value, SEXP workers, SEXP edges_only,
                                SEXP symmetric, SEXP tie_key, SEXP dimnames, SEXP interrupted);
SEXP tarvik_r_cancelled_calls();
SEXP tarvik_r_bound_calls();
SEXP tarvik_r_graph_isa();
}

namespace tarvik_r {

// The order of a square double matrix `m` (an R error otherwise; `what`
// names the argument).
int square_order(SEXP m, const char *what);

}  // namespace tarvik_r
