// The C functions of libtarvik_graph: argument checks, the floating-point
// scope, and forwarding. Nothing is written before every check has passed.
#include <cmath>
#include <new>

#include "engine.h"
#include "fp_env.h"
#include "graph.h"
#include "isa_choice.h"
#include "queries.h"
#include "row_set.h"
#include "tarvik_graph.h"
#include "whole_calls.h"

namespace {

using namespace tarvik::graph;

// Accepts an empty range, even at the end: for order 5, (5, 5) passes and (2, 6) does not. Once it
// has passed, both bounds are non-negative, so the callers' casts to size_t keep their values and
// r1 - r0 cannot overflow.
bool rows_ok(const tarvik_graph *g, std::int32_t r0, std::int32_t r1) noexcept {
  return r0 >= 0 && r0 <= r1 && r1 <= tarvik_graph_order(g);
}

// Folds aligned over pointers of different types, so one call covers offsets, indices and values;
// the first misaligned one ends the test.
template <class... T>
bool all_aligned(const T *...p) noexcept {
  return (aligned(p) && ...);
}

// A null environment means the thread's own; a given one must be valid.
bool env_ok(const tarvik_fp_env *env) noexcept { return env == nullptr || (aligned(env) && valid_fp_env(*env)); }

// The bound of every count of parts or blocks: one per row, and one for an
// empty graph.
bool count_ok(std::int32_t count, std::size_t n) noexcept {
  // The lower bound is tested first, so a negative count is refused before the cast could turn it
  // into a huge one. For n = 5 the counts 1 to 5 pass; for n = 0 only 1 does.
  return count >= 1 && static_cast<std::size_t>(count) <= (n > 1 ? n : 1);
}

}  // namespace

extern "C" {

// Takes an int rather than the enum, so that any number a C caller holds gets an answer. The texts
// are string literals: the caller must not free them, and the result is not null even for an
// unknown status.
TARVIK_GRAPH_API const char *tarvik_status_message(int status) noexcept {
  switch (status) {
    case TARVIK_OK: return "success";
    case TARVIK_NULL_ARGUMENT: return "a required pointer is null";
    case TARVIK_BAD_ORDER: return "the order must not be negative";
    case TARVIK_BAD_OFFSETS: return "row offsets must start at 0 and never decrease";
    case TARVIK_INDEX_OUT_OF_RANGE: return "a column index is negative or not below the order";
    case TARVIK_BAD_ROWS: return "rows must satisfy 0 <= r0 <= r1 <= n";
    case TARVIK_BAD_ARGUMENT: return "an argument is out of its range";
    case TARVIK_OUT_OF_MEMORY: return "not enough memory";
    case TARVIK_TOO_LARGE: return "the size does not fit";
    case TARVIK_BAD_STATE: return "a builder part was read or linked out of turn, or the builder finished twice";
    case TARVIK_CANCELLED: return "the call was cancelled";
    default: return "unknown status";
  }
}

TARVIK_GRAPH_API const char *tarvik_graph_version(void) noexcept { return TARVIK_GRAPH_VERSION_STRING; }

TARVIK_GRAPH_API const char *tarvik_graph_isa(void) noexcept { return graph_isa().name; }

// Reads the environment of the thread that makes the call, so it has to be called on the thread
// whose settings are wanted, not on the one that will later use them.
TARVIK_GRAPH_API tarvik_status tarvik_fp_env_capture(tarvik_fp_env *env) noexcept {
  if (env == nullptr) return TARVIK_NULL_ARGUMENT;
  if (!aligned(env)) return TARVIK_BAD_ARGUMENT;
  *env = capture_fp_env();
  return TARVIK_OK;
}

// Checks the arguments in an order that later steps rely on: the sign of n comes before each cast
// of n to size_t. A null matrix is accepted for n = 0 only. The builder goes to *out and is to be
// given back with tarvik_graph_builder_free.
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_dense(const double *m, int32_t n, int32_t parts,
                                                          tarvik_graph_builder **out) noexcept {
  if (out == nullptr || (m == nullptr && n > 0)) return TARVIK_NULL_ARGUMENT;
  if (n < 0) return TARVIK_BAD_ORDER;
  if (!count_ok(parts, static_cast<std::size_t>(n)) || !aligned(m)) return TARVIK_BAD_ARGUMENT;
  // The size is tested before the builder is made, so no later step starts on a matrix whose size
  // is not representable.
  if (!matrix_fits(static_cast<std::size_t>(n))) return TARVIK_TOO_LARGE;
  return make_dense_builder(m, static_cast<std::size_t>(n), static_cast<std::size_t>(parts), *out);
}

// Makes a builder over compressed rows. Only the pointers, the order and the part count are
// checked here; a null values is not refused but passed on as it is.
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_csr(int32_t n, const int64_t *indptr, const int32_t *indices,
                                                        const double *values, int32_t parts,
                                                        tarvik_graph_builder **out) noexcept {
  if (out == nullptr || indptr == nullptr) return TARVIK_NULL_ARGUMENT;
  if (n < 0) return TARVIK_BAD_ORDER;
  if (!count_ok(parts, static_cast<std::size_t>(n)) || !all_aligned(indptr, indices, values)) {
    return TARVIK_BAD_ARGUMENT;
  }
  // Reads the last offset, which is why n and the alignment of indptr are checked first. Null
  // indices are accepted only when that offset is 0, as with n = 3 and offsets 0, 0, 0, 0.
  if (indices == nullptr && indptr[n] != 0) return TARVIK_NULL_ARGUMENT;
  return make_csr_builder(static_cast<std::size_t>(n), indptr, indices, values, static_cast<std::size_t>(parts), *out);
}

// Reads one part of the input in the given environment, or in the thread's own when env is null.
// Parts are numbered from 0, so a builder of 4 parts takes 0 to 3.
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_read(tarvik_graph_builder *builder, int32_t part,
                                                         const tarvik_fp_env *env) noexcept {
  if (builder == nullptr) return TARVIK_NULL_ARGUMENT;
  if (part < 0 || static_cast<std::size_t>(part) >= builder->parts || !env_ok(env)) return TARVIK_BAD_ARGUMENT;
  // Has to stand before the read, and stay alive through it, for the part's arithmetic to run in
  // the chosen environment.
  fp_scope scope(env);
  return read_part(*builder, static_cast<std::size_t>(part));
}

// Takes no environment, unlike the read step. A part number outside the builder is
// TARVIK_BAD_ARGUMENT; whether the part's turn has come is left to link_part.
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_link(tarvik_graph_builder *builder, int32_t part) noexcept {
  if (builder == nullptr) return TARVIK_NULL_ARGUMENT;
  if (part < 0 || static_cast<std::size_t>(part) >= builder->parts) return TARVIK_BAD_ARGUMENT;
  return link_part(*builder, static_cast<std::size_t>(part));
}

// Hands the graph over through *out but does not free the builder: the caller still has to, as
// tarvik_graph_from_dense does after this step.
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_finish(tarvik_graph_builder *builder,
                                                           tarvik_graph **out) noexcept {
  if (builder == nullptr || out == nullptr) return TARVIK_NULL_ARGUMENT;
  return finish(*builder, *out);
}

// Null is accepted, so cleanup can run whether or not a builder was made. The destructor runs
// first, since it still needs the object's memory, and only then is that memory released; delete
// would not match this pair.
TARVIK_GRAPH_API void tarvik_graph_builder_free(tarvik_graph_builder *builder) noexcept {
  if (builder == nullptr) return;
  builder->~tarvik_graph_builder();
  tarvik::heap::release(builder);
}

// Chains the builder calls with a single part on the calling thread. Each step runs only if the
// one before it succeeded, so the status returned is that of the first step that failed.
TARVIK_GRAPH_API tarvik_status tarvik_graph_from_dense(const double *m, int32_t n, tarvik_graph **out) noexcept {
  tarvik_graph_builder *b = nullptr;
  tarvik_status s = tarvik_graph_builder_dense(m, n, 1, &b);
  if (s == TARVIK_OK) s = tarvik_graph_builder_read(b, 0, nullptr);
  if (s == TARVIK_OK) s = tarvik_graph_builder_finish(b, out);
  // Reached on success and on failure alike; b is still null when the builder could not be made.
  tarvik_graph_builder_free(b);
  return s;
}

// The compressed-row twin of tarvik_graph_from_dense: one part, the thread's own environment, and
// the builder freed on every path.
TARVIK_GRAPH_API tarvik_status tarvik_graph_from_csr(int32_t n, const int64_t *indptr, const int32_t *indices,
                                                     const double *values, tarvik_graph **out) noexcept {
  tarvik_graph_builder *b = nullptr;
  tarvik_status s = tarvik_graph_builder_csr(n, indptr, indices, values, 1, &b);
  if (s == TARVIK_OK) s = tarvik_graph_builder_read(b, 0, nullptr);
  if (s == TARVIK_OK) s = tarvik_graph_builder_finish(b, out);
  tarvik_graph_builder_free(b);
  return s;
}

// Ends the graph's life in two steps, destructor and then release. A matrix writer keeps a pointer
// to its graph, so writers still to be used must be done before this call.
TARVIK_GRAPH_API void tarvik_graph_free(tarvik_graph *graph) noexcept {
  if (graph == nullptr) return;
  graph->~tarvik_graph();
  tarvik::heap::release(graph);
}

// The cast back to int32_t loses nothing, as the orders given to the builders came in as int32_t.
// A null graph gives 0, the same answer as an empty one; rows_ok relies on this function for its
// upper bound.
TARVIK_GRAPH_API int32_t tarvik_graph_order(const tarvik_graph *graph) noexcept {
  return graph == nullptr ? 0 : static_cast<int32_t>(graph->n());
}

// An index outside the graph gives 0 rather than an error, so the answer alone does not tell a
// missing row from an empty one. The sign is tested before the cast to size_t.
TARVIK_GRAPH_API int32_t tarvik_graph_degree(const tarvik_graph *graph, int32_t p) noexcept {
  if (graph == nullptr || p < 0 || static_cast<std::size_t>(p) >= graph->n()) return 0;
  return graph->sets.degree[static_cast<std::size_t>(p)];
}

// Adds up the degrees on each call, so its cost grows with the order. The sum is 64 bits wide
// because 50,000 rows of degree 50,000 already make 2.5 billion, more than an int32_t holds.
TARVIK_GRAPH_API int64_t tarvik_graph_entries(const tarvik_graph *graph) noexcept {
  if (graph == nullptr) return 0;
  int64_t total = 0;
  for (std::size_t p = 0; p < graph->n(); ++p) total += graph->sets.degree[p];
  return total;
}

TARVIK_GRAPH_API int32_t tarvik_graph_dense_counting(const tarvik_graph *graph) noexcept {
  return graph != nullptr && graph->dense ? 1 : 0;
}

// Gives the work of rows r0 to r1 - 1 as a number. *work is written only on success and keeps its
// old value on every error.
TARVIK_GRAPH_API tarvik_status tarvik_graph_work(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                 int64_t *work) noexcept {
  if (graph == nullptr || work == nullptr) return TARVIK_NULL_ARGUMENT;
  if (!aligned(work)) return TARVIK_BAD_ARGUMENT;
  if (!rows_ok(graph, r0, r1)) return TARVIK_BAD_ROWS;
  // The qualified name is needed: the parameter work hides the function of the same name. A
  // negative result is the function's sign that memory ran out, not an amount.
  const int64_t w = tarvik::graph::work(*graph, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1));
  if (w < 0) return TARVIK_OUT_OF_MEMORY;
  *work = w;
  return TARVIK_OK;
}

// Splits the rows into the given number of blocks, which may not exceed the row count: an order of
// 3 takes 1 to 3 blocks, an empty graph just 1.
TARVIK_GRAPH_API tarvik_status tarvik_graph_partition(const tarvik_graph *graph, int32_t blocks,
                                                      int32_t *bounds) noexcept {
  if (graph == nullptr || bounds == nullptr) return TARVIK_NULL_ARGUMENT;
  if (!count_ok(blocks, graph->n()) || !aligned(bounds)) return TARVIK_BAD_ARGUMENT;
  return partition(*graph, static_cast<std::size_t>(blocks), bounds);
}

// Writes rows r0 to r1 - 1 to out, with row_stride counted in doubles, not bytes. The stride may
// exceed the order, leaving a gap after each row, but not fall below it. A null out is accepted
// for an empty range.
TARVIK_GRAPH_API tarvik_status tarvik_graph_dense_rows(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                       double *out, int64_t row_stride,
                                                       const tarvik_fp_env *env) noexcept {
  if (graph == nullptr || (out == nullptr && r1 > r0)) return TARVIK_NULL_ARGUMENT;
  if (!rows_ok(graph, r0, r1)) return TARVIK_BAD_ROWS;
  if (row_stride < static_cast<int64_t>(graph->n()) || !env_ok(env) || !aligned(out)) return TARVIK_BAD_ARGUMENT;
  const auto rows = static_cast<std::uint64_t>(r1 - r0);
  // Divides instead of multiplying, so the test itself cannot overflow, and tests rows first to
  // avoid dividing by zero. With a 64-bit size_t and 4 rows, the largest stride let through is
  // 2^59 - 1.
  if (rows > 0 && static_cast<std::uint64_t>(row_stride) > SIZE_MAX / sizeof(double) / rows) return TARVIK_TOO_LARGE;
  fp_scope scope(env);
  return dense_rows(*graph, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1), out,
                    static_cast<std::size_t>(row_stride));
}

// Writes one part of the matrix straight from the graph, without a prepared writer. The part count
// is a plain argument of each call, so calls meant to fill one matrix together must all pass the
// same parts.
TARVIK_GRAPH_API tarvik_status tarvik_graph_write_matrix(const tarvik_graph *graph, double *m, int32_t part,
                                                         int32_t parts, const tarvik_fp_env *env) noexcept {
  if (graph == nullptr || (m == nullptr && graph->n() > 0)) return TARVIK_NULL_ARGUMENT;
  if (!count_ok(parts, graph->n()) || part < 0 || part >= parts || !env_ok(env) || !aligned(m)) {
    return TARVIK_BAD_ARGUMENT;
  }
  fp_scope scope(env);
  return write_matrix_part(*graph, m, static_cast<std::size_t>(part), static_cast<std::size_t>(parts));
}

// Separates the preparation, which can fail, from the writing of the parts. It names no buffer
// kind, so the default of make_matrix_writer applies.
TARVIK_GRAPH_API tarvik_status tarvik_graph_matrix_writer(const tarvik_graph *graph, int32_t parts,
                                                          tarvik_matrix_writer **out) noexcept {
  if (graph == nullptr || out == nullptr) return TARVIK_NULL_ARGUMENT;
  if (!count_ok(parts, graph->n())) return TARVIK_BAD_ARGUMENT;
  return make_matrix_writer(*graph, static_cast<std::size_t>(parts), *out);
}

TARVIK_GRAPH_API tarvik_status tarvik_graph_matrix_writer_over(const tarvik_graph *graph, int32_t parts,
                                                               int32_t buffer, tarvik_matrix_writer **out) noexcept {
  if (graph == nullptr || out == nullptr) return TARVIK_NULL_ARGUMENT;
  // The range test relies on the buffer kinds being consecutive numbers from TARVIK_BUFFER_ANY to
  // TARVIK_BUFFER_SOURCE; a kind added outside them would be refused here and in
  // tarvik_graph_matrix.
  if (!count_ok(parts, graph->n()) || buffer < TARVIK_BUFFER_ANY || buffer > TARVIK_BUFFER_SOURCE) {
    return TARVIK_BAD_ARGUMENT;
  }
  return make_matrix_writer(*graph, static_cast<std::size_t>(parts), *out, buffer);
}

// Looks up the order through writer->graph, so the graph must still be alive at each write. Past
// the argument checks it reports no failure: what can fail belongs to making the writer.
TARVIK_GRAPH_API tarvik_status tarvik_matrix_writer_write(tarvik_matrix_writer *writer, double *m, int32_t part,
                                                          const tarvik_fp_env *env) noexcept {
  if (writer == nullptr || (m == nullptr && writer->graph->n() > 0)) return TARVIK_NULL_ARGUMENT;
  if (part < 0 || static_cast<std::size_t>(part) >= writer->parts || !env_ok(env) || !aligned(m)) {
    return TARVIK_BAD_ARGUMENT;
  }
  fp_scope scope(env);
  write_prepared_part(*writer, m, static_cast<std::size_t>(part));
  return TARVIK_OK;
}

TARVIK_GRAPH_API void tarvik_matrix_writer_free(tarvik_matrix_writer *writer) noexcept {
  if (writer == nullptr) return;
  writer->~tarvik_matrix_writer();
  tarvik::heap::release(writer);
}

// Replaces the matrix in m by the result computed from it. The graph and the writer are both made
// before anything is written, so a failure in either leaves m as it was.
TARVIK_GRAPH_API tarvik_status tarvik_similarity_in_place(double *m, int32_t n) noexcept {
  // An order of 0 succeeds before m is looked at, so m may then be null. For a positive order, a
  // null m is reported by the builder.
  if (n <= 0) return n < 0 ? TARVIK_BAD_ORDER : TARVIK_OK;
  if (!aligned(m)) return TARVIK_BAD_ARGUMENT;
  tarvik_graph *g = nullptr;
  tarvik_status s = tarvik_graph_from_dense(m, n, &g);
  tarvik_matrix_writer *w = nullptr;
  // TARVIK_BUFFER_SOURCE tells the writer that the target is the very matrix the graph was read
  // from.
  if (s == TARVIK_OK) s = make_matrix_writer(*g, 1, w, TARVIK_BUFFER_SOURCE);
  if (s == TARVIK_OK) write_prepared_part(*w, m, 0);
  // The writer goes before the graph it points to. Both calls accept null, which covers a failure
  // at either step.
  tarvik_matrix_writer_free(w);
  tarvik_graph_free(g);
  return s;
}

// Queries a range of rows and hands the result over through *out, to be freed with
// tarvik_sparse_free.
TARVIK_GRAPH_API tarvik_status tarvik_graph_sparse_rows(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                        int64_t top_k, const double *min_value,
                                                        const tarvik_fp_env *env, tarvik_sparse **out) noexcept {
  if (graph == nullptr || out == nullptr) return TARVIK_NULL_ARGUMENT;
  if (!rows_ok(graph, r0, r1)) return TARVIK_BAD_ROWS;
  // The order matters: min_value is dereferenced only once it is known to be aligned and not null.
  // NaN is refused because every ordered comparison with it is false, so it could not serve as a
  // bound.
  if (!env_ok(env) || !aligned(min_value) || (min_value != nullptr && std::isnan(*min_value))) {
    return TARVIK_BAD_ARGUMENT;
  }
  fp_scope scope(env);
  // All negative limits become the single value -1, so that sparse_rows has one such case to
  // handle: -7 arrives as -1, while 0 stays 0.
  return sparse_rows(*graph, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1), top_k < 0 ? -1 : top_k,
                     min_value, *out);
}

TARVIK_GRAPH_API int64_t tarvik_sparse_rows(const tarvik_sparse *r) noexcept {
  return r == nullptr ? 0 : static_cast<int64_t>(r->rows);
}
TARVIK_GRAPH_API int64_t tarvik_sparse_columns(const tarvik_sparse *r) noexcept {
  return r == nullptr ? 0 : static_cast<int64_t>(r->columns);
}
TARVIK_GRAPH_API int64_t tarvik_sparse_entries(const tarvik_sparse *r) noexcept {
  return r == nullptr ? 0 : static_cast<int64_t>(r->entries);
}
// Lends the result's own array of rows + 1 offsets rather than a copy. It must not be freed by
// itself or used after tarvik_sparse_free; the same holds for the indices and the values.
TARVIK_GRAPH_API const int64_t *tarvik_sparse_indptr(const tarvik_sparse *r) noexcept {
  return r == nullptr ? nullptr : r->indptr.data();
}
TARVIK_GRAPH_API const int32_t *tarvik_sparse_indices(const tarvik_sparse *r) noexcept {
  return r == nullptr ? nullptr : r->indices.data();
}
TARVIK_GRAPH_API const double *tarvik_sparse_values(const tarvik_sparse *r) noexcept {
  return r == nullptr ? nullptr : r->values.data();
}

// Copies a result into arrays the caller has sized: rows + 1 offsets, and as many indices and
// values as there are entries. Without entries, indices and values may be null, but indptr may
// not, as it still receives at least one offset.
TARVIK_GRAPH_API tarvik_status tarvik_sparse_copy(const tarvik_sparse *r, int64_t *indptr, void *indices,
                                                  int32_t index_bytes, double *values) noexcept {
  if (r == nullptr) return TARVIK_NULL_ARGUMENT;
  // Checked before the alignment test below, which divides by index_bytes and would otherwise meet
  // a zero.
  if (index_bytes != 4 && index_bytes != 8) return TARVIK_BAD_ARGUMENT;
  if (indptr == nullptr || (r->entries > 0 && (indices == nullptr || values == nullptr))) return TARVIK_NULL_ARGUMENT;
  if (!all_aligned(indptr, values) ||
      reinterpret_cast<std::uintptr_t>(indices) % static_cast<std::uintptr_t>(index_bytes) != 0) {
    return TARVIK_BAD_ARGUMENT;
  }
  // Runs to rows inclusive, since the last offset closes the last row: 3 rows take 4 offsets.
  for (std::size_t i = 0; i <= r->rows; ++i) indptr[i] = r->indptr[i];
  if (index_bytes == 4) {
    auto *to = static_cast<int32_t *>(indices);
    for (std::size_t i = 0; i < r->entries; ++i) to[i] = r->indices[i];
  } else {
    // Each index is widened on its own; the element sizes differ, so a block copy of the bytes
    // would not do.
    auto *to = static_cast<int64_t *>(indices);
    for (std::size_t i = 0; i < r->entries; ++i) to[i] = r->indices[i];
  }
  for (std::size_t i = 0; i < r->entries; ++i) values[i] = r->values[i];
  return TARVIK_OK;
}

TARVIK_GRAPH_API void tarvik_sparse_free(tarvik_sparse *r) noexcept {
  if (r == nullptr) return;
  r->~tarvik_sparse();
  tarvik::heap::release(r);
}

// The whole build in one call, with the threads and options of run instead of parts driven by the
// caller. The alignment of run is checked first because read_run reads its size field at once; a
// null run selects the defaults.
TARVIK_GRAPH_API tarvik_status tarvik_graph_build_dense(const double *m, int32_t n, const tarvik_run *run,
                                                        tarvik_graph **out) noexcept {
  if (out == nullptr || (m == nullptr && n > 0)) return TARVIK_NULL_ARGUMENT;
  if (n < 0) return TARVIK_BAD_ORDER;
  if (!aligned(m) || !aligned(run)) return TARVIK_BAD_ARGUMENT;
  if (!matrix_fits(static_cast<std::size_t>(n))) return TARVIK_TOO_LARGE;
  run_settings settings;
  const tarvik_status s = read_run(run, settings);
  if (s != TARVIK_OK) return s;
  return build_dense(m, static_cast<std::size_t>(n), settings, *out);
}

// Takes the same arrays as tarvik_graph_builder_csr but no part count. Here too the last offset is
// read only after n and the alignment have been checked.
TARVIK_GRAPH_API tarvik_status tarvik_graph_build_csr(int32_t n, const int64_t *indptr, const int32_t *indices,
                                                      const double *values, const tarvik_run *run,
                                                      tarvik_graph **out) noexcept {
  if (out == nullptr || indptr == nullptr) return TARVIK_NULL_ARGUMENT;
  if (n < 0) return TARVIK_BAD_ORDER;
  if (!all_aligned(indptr, indices, values) || !aligned(run)) return TARVIK_BAD_ARGUMENT;
  if (indices == nullptr && indptr[n] != 0) return TARVIK_NULL_ARGUMENT;
  run_settings settings;
  const tarvik_status s = read_run(run, settings);
  if (s != TARVIK_OK) return s;
  return build_csr(static_cast<std::size_t>(n), indptr, indices, values, settings, *out);
}

// Fills all of m in one call on the threads of run. The graph is only read; buffer says what is
// known about m, within the same bounds as for tarvik_graph_matrix_writer_over.
TARVIK_GRAPH_API tarvik_status tarvik_graph_matrix(const tarvik_graph *graph, double *m, int32_t buffer,
                                                   const tarvik_run *run) noexcept {
  if (graph == nullptr || (m == nullptr && graph->n() > 0)) return TARVIK_NULL_ARGUMENT;
  if (buffer < TARVIK_BUFFER_ANY || buffer > TARVIK_BUFFER_SOURCE || !aligned(m) || !aligned(run)) {
    return TARVIK_BAD_ARGUMENT;
  }
  run_settings settings;
  const tarvik_status s = read_run(run, settings);
  if (s != TARVIK_OK) return s;
  return whole_matrix(*graph, m, buffer, settings);
}

// The run, the query and where the result goes, as a sparse query reads
// them: the result is *arrays with an allocator, else *out.
static tarvik_status read_sparse_call(const tarvik_run *run, const tarvik_sparse_query *query, tarvik_sparse **out,
                                      tarvik_sparse_arrays *arrays, run_settings &settings,
                                      sparse_query_settings &q) noexcept {
  if (!aligned(run) || !aligned(query) || !aligned(arrays)) return TARVIK_BAD_ARGUMENT;
  tarvik_status s = read_run(run, settings);
  if (s != TARVIK_OK) return s;
  // Has to follow read_run, since the allocator decides which target is required: with one, out
  // may be null but arrays may not; without one, it is the other way round.
  if (settings.allocator != nullptr ? arrays == nullptr : out == nullptr) return TARVIK_NULL_ARGUMENT;
  return read_query(query, q);
}

// The rows are checked before the run and the query, so a call with several bad arguments reports
// TARVIK_BAD_ROWS first. Both out and arrays are passed on, and settings.allocator tells which of
// them is filled.
TARVIK_GRAPH_API tarvik_status tarvik_graph_sparse(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                   const tarvik_sparse_query *query, const tarvik_run *run,
                                                   tarvik_sparse **out, tarvik_sparse_arrays *arrays) noexcept {
  if (graph == nullptr) return TARVIK_NULL_ARGUMENT;
  if (!rows_ok(graph, r0, r1)) return TARVIK_BAD_ROWS;
  run_settings settings;
  sparse_query_settings q;
  const tarvik_status s = read_sparse_call(run, query, out, arrays, settings, q);
  if (s != TARVIK_OK) return s;
  return sparse_range(*graph, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1), q, settings, out, arrays);
}

}  // extern "C"

// ---- Row sets --------------------------------------------------------------

extern "C" {

// Builds a set for rows r0 to r1 - 1 of a graph of order n from count given rows. The offsets are
// indexed by position in rows, not by row number: with rows 4 and 9, the entries of row 9 lie
// between indptr[1] and indptr[2].
TARVIK_GRAPH_API tarvik_status tarvik_graph_build_rows(int32_t n, int32_t r0, int32_t r1, int32_t count,
                                                       const int32_t *rows, const int64_t *indptr,
                                                       const int32_t *indices, const double *values,
                                                       const tarvik_run *run, tarvik_row_set **out) noexcept {
  if (out == nullptr || indptr == nullptr || (rows == nullptr && count > 0)) return TARVIK_NULL_ARGUMENT;
  if (n < 0) return TARVIK_BAD_ORDER;
  if (r0 < 0 || r0 > r1 || r1 > n) return TARVIK_BAD_ROWS;
  if (count < 0 || count > n || !all_aligned(rows, indptr, indices, values) || !aligned(run)) {
    return TARVIK_BAD_ARGUMENT;
  }
  // The end offset is at count, not at n, as indptr describes only the given rows.
  if (indices == nullptr && indptr[count] != 0) return TARVIK_NULL_ARGUMENT;
  run_settings settings;
  const tarvik_status s = read_run(run, settings);
  if (s != TARVIK_OK) return s;
  return build_row_set(static_cast<std::size_t>(n), static_cast<std::size_t>(r0), static_cast<std::size_t>(r1),
                       static_cast<std::size_t>(count), rows, indptr, indices, values, settings, *out);
}

TARVIK_GRAPH_API tarvik_status tarvik_row_set_sparse(const tarvik_row_set *set, int32_t r0, int32_t r1,
                                                     const tarvik_sparse_query *query, const tarvik_run *run,
                                                     tarvik_sparse **out, tarvik_sparse_arrays *arrays) noexcept {
  if (set == nullptr) return TARVIK_NULL_ARGUMENT;
  // The range must lie within the set's own rows, not merely within the order: a set for rows 10
  // to 20 refuses 5 to 12. The sign test is needed because -1 cast to size_t is huge and would
  // pass the lower bound.
  if (r0 < 0 || r0 > r1 || static_cast<std::size_t>(r0) < set->r0 || static_cast<std::size_t>(r1) > set->r1) {
    return TARVIK_BAD_ROWS;
  }
  run_settings settings;
  sparse_query_settings q;
  const tarvik_status s = read_sparse_call(run, query, out, arrays, settings, q);
  if (s != TARVIK_OK) return s;
  return row_set_sparse(*set, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1), q, settings, out, arrays);
}

TARVIK_GRAPH_API int32_t tarvik_row_set_order(const tarvik_row_set *set) noexcept {
  return set == nullptr ? 0 : static_cast<int32_t>(set->n);
}

// Either pointer may be null when only one bound is wanted. A null set gives 0 and 0, an empty
// range.
TARVIK_GRAPH_API void tarvik_row_set_range(const tarvik_row_set *set, int32_t *r0, int32_t *r1) noexcept {
  if (r0 != nullptr) *r0 = set == nullptr ? 0 : static_cast<int32_t>(set->r0);
  if (r1 != nullptr) *r1 = set == nullptr ? 0 : static_cast<int32_t>(set->r1);
}

// The rows held beyond the set's own range: with r0 = 10, r1 = 20 and held = 14 the answer is 4.
TARVIK_GRAPH_API int32_t tarvik_row_set_halo(const tarvik_row_set *set) noexcept {
  return set == nullptr ? 0 : static_cast<int32_t>(set->held - (set->r1 - set->r0));
}

// As with the other free functions, null does nothing and the destructor runs before the memory is
// released.
TARVIK_GRAPH_API void tarvik_row_set_free(tarvik_row_set *set) noexcept {
  if (set == nullptr) return;
  set->~tarvik_row_set();
  tarvik::heap::release(set);
}

}  // extern "C"
