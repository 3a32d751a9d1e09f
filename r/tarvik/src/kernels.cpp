// chua_like_norm(), norm_2() and norm_lapl_graph() on a copy of an R
// matrix. R stores a matrix column by column, so run p of the library is
// column p: M[p, q] is m[q, p] in R's indexing.
#include <cstdint>

#include "glue.h"
#include "tarvik.h"
#include "tarvik_graph.h"

namespace tarvik_r {

int square_order(SEXP m, const char *what) {
  if (TYPEOF(m) != REALSXP) Rf_error("'%s' must be a double matrix", what);
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("'%s' must be a matrix", what);
  const int rows = INTEGER(dim)[0], columns = INTEGER(dim)[1];
  if (rows != columns) Rf_error("'%s' must be square, not %d x %d", what, rows, columns);
  return rows;
}

}  // namespace tarvik_r

namespace {

// The factors: n doubles.
const double *factors(SEXP v, int n) {
  if (TYPEOF(v) != REALSXP) Rf_error("'v' must be a double vector");
  if (XLENGTH(v) != n) Rf_error("'v' must have %d entries (the order of 'm'), not %lld", n, (long long)XLENGTH(v));
  return REAL(v);
}

// A copy of the matrix, scaled in place by one of the two scalings.
SEXP scaled_copy(SEXP m, SEXP v, void (*scale)(double *, const double *, const int32_t *)) {
  const int32_t n = tarvik_r::square_order(m, "m");
  const double *f = factors(v, n);
  SEXP out = PROTECT(Rf_duplicate(m));
  scale(REAL(out), f, &n);
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" {

SEXP tarvik_r_chua_like_norm(SEXP m) {
  const int32_t n = tarvik_r::square_order(m, "m");
  SEXP out = PROTECT(Rf_duplicate(m));
  // The graph library's form of chua_like_norm(): the same bits, and a
  // status where the export would leave the matrix as it was.
  const tarvik_status status = tarvik_similarity_in_place(REAL(out), n);
  if (status != TARVIK_OK) Rf_error("chua_like_norm: %s", tarvik_status_message(status));
  UNPROTECT(1);
  return out;
}

SEXP tarvik_r_norm_2(SEXP m, SEXP v) { return scaled_copy(m, v, norm_2); }

SEXP tarvik_r_norm_lapl_graph(SEXP m, SEXP v) { return scaled_copy(m, v, norm_lapl_graph); }

}  // extern "C"
