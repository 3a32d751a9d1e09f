// similarity() and sparse_similarity(): a graph handle of the graph library,
// built in one call and queried in another, each on `workers` threads that
// the library starts and joins; both run off the R thread, which looks for
// interrupts meanwhile (interruptible.h).
//
// The graph comes as a square double matrix (column p holds N(p): the
// library reads run p, which R stores as column p) or as the slots of a
// CsparseMatrix, list(n, p, i, x) with x NULL for a pattern matrix: column
// p of a CSC matrix is row p of the CSR form the library reads, so p, i and
// x serve as indptr, indices and values as they are. Results follow the
// same rule: run p of the dense result, or row p of the sparse one, is
// column p in R.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "glue.h"
#include "interruptible.h"
#include "tarvik_graph.h"

namespace {

struct graph_input {
  int32_t n = 0;
  const double *dense = nullptr;  // the matrix, or null for CSR
  const int *pointers = nullptr;  // the column pointers (slot p), n + 1
  int64_t fewest_entries = 0;     // the fewest entries a column stores
  const int32_t *indices = nullptr;
  const double *values = nullptr;
};

// Owns a handle for one call.
struct graph_handle {
  tarvik_graph *graph = nullptr;
  graph_handle() = default;
  graph_handle(const graph_handle &) = delete;
  graph_handle &operator=(const graph_handle &) = delete;
  ~graph_handle() { tarvik_graph_free(graph); }
};

// Calls stopped by an interrupt, for the tests to see that the flag ended
// them; sparse calls that asked for the vectors at the bound, and those of
// them whose vectors were then cut to the entries.
int cancelled_calls = 0;
int calls_at_bound = 0, calls_cut = 0;

tarvik_run run_of(int32_t workers, const tarvik_fp_env &env, const tarvik_r::interruptible &calls,
                  bool allocate) noexcept {
  tarvik_run run;
  tarvik_run_init(&run);
  run.workers = workers;
  run.env = &env;
  run.cancel = calls.cancel();
  if (allocate) run.allocator = calls.allocator();
  return run;
}

struct outcome {
  tarvik_status status;
  bool interrupted;
};

// The handle, built in one call on `workers` threads. The library reads
// 64-bit offsets: the column pointers are widened into a buffer of this
// call's own (not R's, whose collector would count and keep it).
tarvik_status build(const graph_input &in, const tarvik_run &run, graph_handle &out) noexcept {
  if (in.pointers == nullptr) return tarvik_graph_build_dense(in.dense, in.n, &run, &out.graph);
  std::unique_ptr<int64_t[]> indptr(new (std::nothrow) int64_t[static_cast<std::size_t>(in.n) + 1]);
  if (!indptr) return TARVIK_OUT_OF_MEMORY;
  for (int32_t c = 0; c <= in.n; ++c) indptr[c] = in.pointers[c];
  return tarvik_graph_build_csr(in.n, indptr.get(), in.indices, in.values, &run, &out.graph);
}

// The build call and query(graph, run), off the R thread, the query's
// arrays allocated into `vectors` where `allocate`. Everything of it has
// returned and been released when this returns, so that the caller may then
// raise an R error or the interrupt.
template <class Query>
outcome build_and_query(const graph_input &in, int32_t workers, tarvik_r::result_vectors &vectors, bool allocate,
                        const Query &query) {
  tarvik_fp_env env;
  tarvik_status status = tarvik_fp_env_capture(&env);
  if (status != TARVIK_OK) return {status, false};
  tarvik_r::interruptible calls(vectors);
  const tarvik_run run = run_of(workers, env, calls, allocate);
  const tarvik_run build_run = run_of(workers, env, calls, false);
  status = calls.run([&]() noexcept {
    graph_handle g;
    const tarvik_status built = build(in, build_run, g);
    return built != TARVIK_OK ? built : query(g.graph, run);
  });
  if (status == TARVIK_CANCELLED) ++cancelled_calls;
  return {status, calls.interrupted()};
}

// Checked arguments. R errors are raised here, before anything is built.
int32_t workers_of(SEXP workers) {
  if (TYPEOF(workers) != INTSXP || XLENGTH(workers) != 1 || INTEGER(workers)[0] == NA_INTEGER ||
      INTEGER(workers)[0] < 0 || INTEGER(workers)[0] > 1024)
    Rf_error("'workers' must be one whole number in 1-1,024, or 0 for every core");
  return INTEGER(workers)[0];
}

graph_input input_of(SEXP graph) {
  graph_input in;
  if (TYPEOF(graph) == REALSXP) {
    in.n = tarvik_r::square_order(graph, "adjacency");
    in.dense = REAL(graph);
    return in;
  }
  if (TYPEOF(graph) != VECSXP || XLENGTH(graph) != 4) Rf_error("'adjacency' must be a matrix");
  SEXP n = VECTOR_ELT(graph, 0), p = VECTOR_ELT(graph, 1), i = VECTOR_ELT(graph, 2), x = VECTOR_ELT(graph, 3);
  if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 0)
    Rf_error("the order of the sparse matrix must be one integer >= 0");
  in.n = INTEGER(n)[0];
  if (TYPEOF(p) != INTSXP || XLENGTH(p) != static_cast<R_xlen_t>(in.n) + 1)
    Rf_error("the sparse matrix needs %lld column pointers (slot p), not %lld", (long long)in.n + 1,
             (long long)XLENGTH(p));
  if (TYPEOF(i) != INTSXP) Rf_error("the row indices of the sparse matrix (slot i) must be integers");
  if (x != R_NilValue && (TYPEOF(x) != REALSXP || XLENGTH(x) != XLENGTH(i)))
    Rf_error("the sparse matrix needs one double value (slot x) per row index, %lld, not %lld",
             (long long)XLENGTH(i), (long long)XLENGTH(x));
  const int *pointers = INTEGER(p);
  // The library checks that the pointers start at 0 and never decrease, and
  // that every index is in range; that they stay within the slots is for
  // this side to check.
  for (int32_t c = 0; c <= in.n; ++c) {
    if (pointers[c] == NA_INTEGER || pointers[c] > XLENGTH(i))
      Rf_error("column pointer %d of the sparse matrix (slot p) lies outside its %lld entries", c,
               (long long)XLENGTH(i));
  }
  int64_t fewest = in.n > 0 ? INT64_MAX : 0;
  for (int32_t c = 0; c < in.n; ++c) fewest = std::min<int64_t>(fewest, int64_t{pointers[c + 1]} - pointers[c]);
  in.pointers = pointers;
  in.fewest_entries = fewest;
  in.indices = XLENGTH(i) > 0 ? reinterpret_cast<const int32_t *>(INTEGER(i)) : nullptr;
  in.values = x != R_NilValue && XLENGTH(x) > 0 ? REAL(x) : nullptr;
  return in;
}

// The library speaks of CSR rows; the caller gave the columns of a sparse
// matrix, whose slots are named here.
void fail(const char *what, tarvik_status status, const graph_input &in) {
  if (in.pointers != nullptr && status == TARVIK_BAD_OFFSETS)
    Rf_error("%s: the column pointers of the sparse matrix (slot p) must start at 0 and never decrease", what);
  if (in.pointers != nullptr && status == TARVIK_INDEX_OUT_OF_RANGE)
    Rf_error("%s: a row index of the sparse matrix (slot i) is negative or not below its order", what);
  Rf_error("%s: %s", what, tarvik_status_message(status));
}

// An interrupt that stopped a call, raised now that the call has returned,
// by `interrupted()` where R has taken it already.
SEXP raise_interrupt(SEXP interrupted) {
  R_CheckUserInterrupt();
  if (interrupted != R_NilValue) {
    SEXP call = PROTECT(Rf_lang1(interrupted));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
  }
  return R_NilValue;
}

// The class definition of dgCMatrix, looked up once (Matrix is loaded for
// as long as this package is, which imports it).
SEXP dgc_class() {
  static SEXP definition = nullptr;
  if (definition == nullptr) {
    SEXP found = R_do_MAKE_CLASS("dgCMatrix");
    R_PreserveObject(found);
    definition = found;
  }
  return definition;
}

// Whether every column of a sparse input stores `k` entries or more off the
// diagonal (only the columns that store k are looked through).
bool stores_others(const graph_input &in, int64_t k) {
  if (in.pointers == nullptr || in.fewest_entries < k) return false;
  if (in.fewest_entries > k) return true;
  for (int32_t c = 0; c < in.n; ++c) {
    if (in.pointers[c + 1] - in.pointers[c] != k) continue;
    for (int e = in.pointers[c]; e < in.pointers[c + 1]; ++e) {
      if (in.indices[e] == c) return false;
    }
  }
  return true;
}

// `vector` where it has `length` elements, else a copy of its first `length`.
SEXP exactly(SEXP vector, R_xlen_t length) {
  if (XLENGTH(vector) == length) return vector;
  SEXP cut = PROTECT(Rf_allocVector(TYPEOF(vector), length));
  if (length > 0) {
    std::memcpy(DATAPTR(cut), DATAPTR_RO(vector),
                static_cast<std::size_t>(length) * (TYPEOF(vector) == REALSXP ? sizeof(double) : sizeof(int)));
  }
  UNPROTECT(1);
  return cut;
}

// Whether list(rows, columns) names either.
bool named(SEXP dimnames) {
  return TYPEOF(dimnames) == VECSXP && XLENGTH(dimnames) == 2 &&
         (VECTOR_ELT(dimnames, 0) != R_NilValue || VECTOR_ELT(dimnames, 1) != R_NilValue);
}

}  // namespace

extern "C" {

// The matrix with `dimnames` (where they name anything); an interrupt is
// raised as by tarvik_r_sparse_similarity, whose value is returned as it
// is by the R side for the same reason.
SEXP tarvik_r_similarity(SEXP graph, SEXP workers, SEXP dimnames, SEXP interrupted) {
  const int32_t threads = workers_of(workers);
  const graph_input in = input_of(graph);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, in.n, in.n));
  double *m = REAL(out);
  tarvik_r::result_vectors none;
  const outcome done = build_and_query(in, threads, none, false,
                                       [m](const tarvik_graph *g, const tarvik_run &run) noexcept {
                                         return tarvik_graph_matrix(g, m, TARVIK_BUFFER_ANY, &run);
                                       });
  if (done.interrupted) {
    UNPROTECT(1);
    return raise_interrupt(interrupted);
  }
  if (done.status != TARVIK_OK) fail("similarity", done.status, in);
  if (named(dimnames)) Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
  UNPROTECT(1);
  return out;
}

// A dgCMatrix (column p is row p of the library's CSR) with `dimnames`;
// when an interrupt stopped the call, it is raised (by `interrupted()` if R
// has taken it already). The R side returns this value as it is: a variable
// or promise that held it would be one that lived through the collection
// its allocations may set off, and would keep it from the quick
// collections after it (interruptible.h).
SEXP tarvik_r_sparse_similarity(SEXP graph, SEXP top_k, SEXP min_value, SEXP workers, SEXP edges_only,
                                SEXP symmetric, SEXP tie_key, SEXP dimnames, SEXP interrupted) {
  const int32_t threads = workers_of(workers);
  tarvik_sparse_query query;
  tarvik_sparse_query_init(&query);
  query.index_bytes = 4;  // a dgCMatrix holds int slots
  if (top_k != R_NilValue) {
    if (TYPEOF(top_k) != REALSXP || XLENGTH(top_k) != 1 || !std::isfinite(REAL(top_k)[0]) || REAL(top_k)[0] < 0 ||
        REAL(top_k)[0] != std::floor(REAL(top_k)[0]))
      Rf_error("'top_k' must be NULL or one whole number >= 0");
    // More than the order keeps every entry, as the order itself does.
    query.top_k = REAL(top_k)[0] > 2147483647.0 ? 2147483647 : static_cast<int64_t>(REAL(top_k)[0]);
  }
  double threshold = 0.0;
  if (min_value != R_NilValue) {
    if (TYPEOF(min_value) != REALSXP || XLENGTH(min_value) != 1 || std::isnan(REAL(min_value)[0]))
      Rf_error("'min_value' must be NULL or one number, not NA or NaN");
    threshold = REAL(min_value)[0];
    query.min_value = &threshold;
  }
  // Own edges, the symmetric top-k and the tie key, checked in R.
  if (TYPEOF(edges_only) != LGLSXP || XLENGTH(edges_only) != 1 || LOGICAL(edges_only)[0] == NA_LOGICAL ||
      TYPEOF(symmetric) != LGLSXP || XLENGTH(symmetric) != 1 || LOGICAL(symmetric)[0] == NA_LOGICAL)
    Rf_error("'edges_only' and 'symmetric' must be TRUE or FALSE");
  query.edges_only = LOGICAL(edges_only)[0] ? 1 : 0;
  query.symmetric = LOGICAL(symmetric)[0] ? 1 : 0;
  const graph_input in = input_of(graph);
  // The vectors asked for at the library's bound on the entries (k a row),
  // and the rows written straight into them, where the bound is likely the
  // entries: every neighbour q of p pairs with p (q is in N(q) and N(p)), so
  // where every column stores k others, and nothing else cuts the rows, each
  // row keeps k unless some of the stored entries are not neighbours. Elsewhere the bound may lie far above the
  // entries: R vectors, which cannot shrink, would be copied to their length
  // after all, the room at the bound counted towards R's next collection
  // meanwhile, so the library copies the rows into vectors made at their
  // sizes instead.
  query.allocate_bound =
      query.top_k >= 0 && query.min_value == nullptr && !query.edges_only && stores_others(in, query.top_k) ? 1 : 0;
  if (tie_key != R_NilValue) {
    if (TYPEOF(tie_key) != INTSXP || XLENGTH(tie_key) != in.n) Rf_error("'tie_key' must be one integer per vertex");
    query.tie_key = INTEGER(tie_key);
  }

  tarvik_r::result_vectors vectors;
  tarvik_sparse_arrays arrays{};
  const outcome done = build_and_query(in, threads, vectors, true,
                                       [&](const tarvik_graph *g, const tarvik_run &run) noexcept {
                                         return tarvik_graph_sparse(g, 0, in.n, &query, &run, nullptr, &arrays);
                                       });
  const tarvik_status status = done.status;
  if (done.interrupted) {
    UNPROTECT(vectors.protected_count);
    return raise_interrupt(interrupted);
  }
  if (status == TARVIK_TOO_LARGE) {
    Rf_error("sparse_similarity: the result has more entries than a dgCMatrix holds (2^31 - 1); "
             "narrow it with top_k or min_value");
  }
  if (status != TARVIK_OK) fail("sparse_similarity", status, in);
  const auto entries = static_cast<R_xlen_t>(arrays.entries);
  SEXP p = vectors.array[TARVIK_ARRAY_INDPTR];
  // The vectors as long as the entries: an empty result's were given one
  // entry each, for an address, and those asked for at a bound may hold
  // more room than entries.
  if (query.allocate_bound) {
    ++calls_at_bound;
    if (XLENGTH(vectors.array[TARVIK_ARRAY_INDICES]) != entries) ++calls_cut;
  }
  SEXP i = PROTECT(exactly(vectors.array[TARVIK_ARRAY_INDICES], entries));
  SEXP x = PROTECT(exactly(vectors.array[TARVIK_ARRAY_VALUES], entries));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = INTEGER(dim)[1] = in.n;
  SEXP result = PROTECT(R_do_new_object(dgc_class()));
  // Slots set as they are: the library's rows are sorted and hold no
  // duplicates, so the object is valid without a check of every entry.
  R_do_slot_assign(result, Rf_install("p"), p);
  R_do_slot_assign(result, Rf_install("i"), i);
  R_do_slot_assign(result, Rf_install("x"), x);
  R_do_slot_assign(result, Rf_install("Dim"), dim);
  if (named(dimnames)) R_do_slot_assign(result, Rf_install("Dimnames"), dimnames);
  UNPROTECT(4 + vectors.protected_count);
  return result;
}

SEXP tarvik_r_cancelled_calls() { return Rf_ScalarInteger(cancelled_calls); }

SEXP tarvik_r_bound_calls() {
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(counts)[0] = calls_at_bound;
  INTEGER(counts)[1] = calls_cut;
  UNPROTECT(1);
  return counts;
}

}  // extern "C"
