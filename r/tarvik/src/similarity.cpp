// similarity() and sparse_similarity(): a graph handle of the graph library,
// built and queried on `workers` threads.
//
// The graph comes as a square double matrix (column p holds N(p): the
// library reads run p, which R stores as column p) or as the slots of a
// CsparseMatrix, list(n, p, i, x) with x NULL for a pattern matrix: column
// p of a CSC matrix is row p of the CSR form the library reads, so p, i and
// x serve as indptr, indices and values as they are. Results follow the
// same rule: run p of the dense result, or row p of the sparse one, is
// column p in R.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "glue.h"
#include "tarvik_graph.h"
#include "workers.h"

namespace {

struct graph_input {
  int32_t n = 0;
  const double *dense = nullptr;  // the matrix, or null for CSR
  const int64_t *indptr = nullptr;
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

struct builder_handle {
  tarvik_graph_builder *builder = nullptr;
  builder_handle() = default;
  builder_handle(const builder_handle &) = delete;
  builder_handle &operator=(const builder_handle &) = delete;
  ~builder_handle() { tarvik_graph_builder_free(builder); }
};

// The blocks of a sparse result, released with it.
struct sparse_blocks {
  std::vector<tarvik_sparse *> blocks;
  ~sparse_blocks() {
    for (tarvik_sparse *block : blocks) tarvik_sparse_free(block);
  }
};

// Builds the handle, its parts read on up to `workers` threads.
tarvik_status build(const graph_input &in, int32_t workers, const tarvik_fp_env &env, graph_handle &out) noexcept {
  const int32_t parts = workers < in.n ? workers : (in.n > 1 ? in.n : 1);
  builder_handle b;
  tarvik_status s = in.dense != nullptr || in.indptr == nullptr
                        ? tarvik_graph_builder_dense(in.dense, in.n, parts, &b.builder)
                        : tarvik_graph_builder_csr(in.n, in.indptr, in.indices, in.values, parts, &b.builder);
  if (s != TARVIK_OK) return s;
  s = tarvik_r::run_tasks(parts, workers, [&](int32_t part) noexcept {
    return tarvik_graph_builder_read(b.builder, part, &env);
  });
  if (s != TARVIK_OK) return s;
  return tarvik_graph_builder_finish(b.builder, &out.graph);
}

tarvik_status dense_similarity(const graph_input &in, int32_t workers, double *out) noexcept {
  tarvik_fp_env env;
  tarvik_status s = tarvik_fp_env_capture(&env);
  if (s != TARVIK_OK) return s;
  graph_handle g;
  s = build(in, workers, env, g);
  if (s != TARVIK_OK) return s;
  // Pieces of about equal work, one per thread.
  const int32_t parts = workers < in.n ? workers : (in.n > 1 ? in.n : 1);
  return tarvik_r::run_tasks(parts, workers, [&](int32_t part) noexcept {
    return tarvik_graph_write_matrix(g.graph, out, part, parts, &env);
  });
}

tarvik_status sparse_similarity(const graph_input &in, int64_t top_k, const double *min_value, int32_t workers,
                                sparse_blocks &out) noexcept {
  tarvik_fp_env env;
  tarvik_status s = tarvik_fp_env_capture(&env);
  if (s != TARVIK_OK) return s;
  graph_handle g;
  s = build(in, workers, env, g);
  if (s != TARVIK_OK) return s;
  // A few blocks per thread, of about equal work, so that a thread that
  // draws a heavy block does not leave the others waiting.
  const int64_t wanted = workers == 1 ? 1 : 4 * static_cast<int64_t>(workers);
  const int32_t blocks = static_cast<int32_t>(wanted < in.n ? wanted : (in.n > 1 ? in.n : 1));
  std::vector<int32_t> bounds;
  try {
    bounds.resize(static_cast<std::size_t>(blocks) + 1);
    out.blocks.assign(static_cast<std::size_t>(blocks), nullptr);
  } catch (const std::bad_alloc &) {
    return TARVIK_OUT_OF_MEMORY;
  }
  s = tarvik_graph_partition(g.graph, blocks, bounds.data());
  if (s != TARVIK_OK) return s;
  return tarvik_r::run_tasks(blocks, workers, [&](int32_t t) noexcept {
    const auto i = static_cast<std::size_t>(t);
    return tarvik_graph_sparse_rows(g.graph, bounds[i], bounds[i + 1], top_k, min_value, &env, &out.blocks[i]);
  });
}

// Checked arguments. R errors are raised here, before anything is built.
int32_t workers_of(SEXP workers) {
  if (TYPEOF(workers) != INTSXP || XLENGTH(workers) != 1 || INTEGER(workers)[0] == NA_INTEGER ||
      INTEGER(workers)[0] < 1)
    Rf_error("'workers' must be one integer >= 1");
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
  auto *indptr = reinterpret_cast<int64_t *>(R_alloc(static_cast<std::size_t>(in.n) + 1, sizeof(int64_t)));
  for (int32_t c = 0; c <= in.n; ++c) indptr[c] = pointers[c];
  in.indptr = indptr;
  in.indices = XLENGTH(i) > 0 ? reinterpret_cast<const int32_t *>(INTEGER(i)) : nullptr;
  in.values = x != R_NilValue && XLENGTH(x) > 0 ? REAL(x) : nullptr;
  return in;
}

// The library speaks of CSR rows; the caller gave the columns of a sparse
// matrix, whose slots are named here.
void fail(const char *what, tarvik_status status, const graph_input &in) {
  if (in.indptr != nullptr && status == TARVIK_BAD_OFFSETS)
    Rf_error("%s: the column pointers of the sparse matrix (slot p) must start at 0 and never decrease", what);
  if (in.indptr != nullptr && status == TARVIK_INDEX_OUT_OF_RANGE)
    Rf_error("%s: a row index of the sparse matrix (slot i) is negative or not below its order", what);
  Rf_error("%s: %s", what, tarvik_status_message(status));
}

void release_blocks(SEXP holder) {
  delete static_cast<sparse_blocks *>(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

}  // namespace

extern "C" {

SEXP tarvik_r_similarity(SEXP graph, SEXP workers) {
  const int32_t threads = workers_of(workers);
  const graph_input in = input_of(graph);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, in.n, in.n));
  const tarvik_status status = dense_similarity(in, threads, REAL(out));
  if (status != TARVIK_OK) fail("similarity", status, in);
  UNPROTECT(1);
  return out;
}

SEXP tarvik_r_sparse_similarity(SEXP graph, SEXP top_k, SEXP min_value, SEXP workers) {
  const int32_t threads = workers_of(workers);
  int64_t k = -1;
  if (top_k != R_NilValue) {
    if (TYPEOF(top_k) != REALSXP || XLENGTH(top_k) != 1 || !std::isfinite(REAL(top_k)[0]) || REAL(top_k)[0] < 0 ||
        REAL(top_k)[0] != std::floor(REAL(top_k)[0]))
      Rf_error("'top_k' must be NULL or one whole number >= 0");
    // More than the order keeps every entry, as the order itself does.
    k = REAL(top_k)[0] > 2147483647.0 ? 2147483647 : static_cast<int64_t>(REAL(top_k)[0]);
  }
  double threshold = 0.0;
  const double *least = nullptr;
  if (min_value != R_NilValue) {
    if (TYPEOF(min_value) != REALSXP || XLENGTH(min_value) != 1 || std::isnan(REAL(min_value)[0]))
      Rf_error("'min_value' must be NULL or one number, not NA or NaN");
    threshold = REAL(min_value)[0];
    least = &threshold;
  }
  const graph_input in = input_of(graph);

  // The blocks are held by an external pointer while R allocates the result,
  // so that they are released even when an allocation fails.
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, release_blocks, TRUE);
  auto *result = new (std::nothrow) sparse_blocks;
  if (result == nullptr) fail("sparse_similarity", TARVIK_OUT_OF_MEMORY, in);
  R_SetExternalPtrAddr(holder, result);
  const tarvik_status status = sparse_similarity(in, k, least, threads, *result);
  if (status != TARVIK_OK) {
    release_blocks(holder);
    fail("sparse_similarity", status, in);
  }

  int64_t entries = 0;
  for (const tarvik_sparse *block : result->blocks) entries += tarvik_sparse_entries(block);
  if (entries > std::numeric_limits<int>::max()) {
    release_blocks(holder);
    Rf_error("sparse_similarity: the result has %lld entries, more than a dgCMatrix holds (2^31 - 1); "
             "narrow it with top_k or min_value", (long long)entries);
  }
  SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(in.n) + 1));
  SEXP i = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(entries)));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(entries)));
  int *pointers = INTEGER(p);
  int *rows = INTEGER(i);
  double *values = REAL(x);
  int64_t at = 0;
  R_xlen_t column = 0;
  pointers[0] = 0;
  for (const tarvik_sparse *block : result->blocks) {
    const int64_t count = tarvik_sparse_entries(block);
    const int64_t *indptr = tarvik_sparse_indptr(block);
    for (int64_t r = 0; r < tarvik_sparse_rows(block); ++r) pointers[++column] = static_cast<int>(at + indptr[r + 1]);
    if (count > 0) {
      std::memcpy(rows + at, tarvik_sparse_indices(block), static_cast<std::size_t>(count) * sizeof(int32_t));
      std::memcpy(values + at, tarvik_sparse_values(block), static_cast<std::size_t>(count) * sizeof(double));
    }
    at += count;
  }
  release_blocks(holder);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, p);
  SET_VECTOR_ELT(out, 1, i);
  SET_VECTOR_ELT(out, 2, x);
  UNPROTECT(5);
  return out;
}

}  // extern "C"
