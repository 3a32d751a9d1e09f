/*
 * tarvik_graph: the shared-neighbour similarity of libtarvik beyond one call
 * on one core. A graph handle is built once (from a dense matrix or from
 * CSR), is read-only afterwards, and answers queries for blocks of rows:
 * dense rows into a caller's buffer, sparse rows (CSR with sorted columns,
 * optionally cut to the top k of each row and/or to values >= a threshold),
 * or the whole matrix in place, written in disjoint parts by as many threads
 * as the host runs. Every value is bit for bit the value chua_like_norm()
 * of libtarvik gives for the same pair of the same graph.
 *
 * The similarity of p and q (p != q), with N(p) the neighbour set of p
 * (p itself always included) and k = |N(p) & N(q)|:
 *
 *   s = (2k / (2k + |N(p) \ N(q)| + 1)) * (2k / (2k + |N(q) \ N(p)| + 1))
 *
 * the two quotients formed first, in the caller's floating-point
 * environment; s(p, p) = +0.0. s > 0 exactly when k > 0.
 *
 * Errors: every function that can fail returns a tarvik_status; on any
 * status but TARVIK_OK and TARVIK_CANCELLED nothing has been written to the
 * caller's buffers and no result is handed out. After TARVIK_CANCELLED a
 * buffer the call writes (the matrix of tarvik_graph_matrix()) holds
 * unspecified values; no result is handed out then either.
 * tarvik_status_message() gives each status its fixed text. The library
 * prints nothing, throws nothing and never aborts.
 *
 * Arrays: every array argument must be aligned as its element type (4
 * bytes for int32_t, 8 for int64_t and double); a misaligned pointer is
 * TARVIK_BAD_ARGUMENT.
 *
 * Threads: the whole calls (tarvik_graph_build_dense(),
 * tarvik_graph_build_csr(), tarvik_graph_matrix() and tarvik_graph_sparse())
 * start threads of their own, up to as many as their tarvik_run asks for
 * (at most one per block of their work), and join every one of them before
 * they return: nothing of a call runs after it. No other function starts a
 * thread. A finished handle is never written
 * again, so any number of threads may query it at once. The parts of a
 * builder may be read by different threads at once, each part once.
 *
 * Floating point: each query runs in the floating-point environment of the
 * thread that calls it, unless it is given a tarvik_fp_env captured
 * elsewhere (tarvik_fp_env_capture()); that environment (rounding mode,
 * flush-to-zero, denormals-are-zero) is then put in place for the duration
 * of the call and the thread's own restored before it returns. A host that
 * hands work to a pool of threads captures the environment on the calling
 * thread and passes it to every worker, so that results keep their bits
 * wherever the work runs.
 *
 * Sizes: the order n is a 32-bit signed integer, 0 <= n <= INT32_MAX;
 * offsets and entry counts are 64-bit.
 */
#ifndef TARVIK_GRAPH_H
#define TARVIK_GRAPH_H

#include <stddef.h>
#include <stdint.h>

#define TARVIK_GRAPH_VERSION_MAJOR 0
#define TARVIK_GRAPH_VERSION_MINOR 3
#define TARVIK_GRAPH_VERSION_PATCH 0
#define TARVIK_GRAPH_VERSION_STRING "0.3.0"

#if defined(_WIN32)
#  define TARVIK_GRAPH_API
#elif defined(__GNUC__) || defined(__clang__)
#  define TARVIK_GRAPH_API __attribute__((visibility("default")))
#else
#  define TARVIK_GRAPH_API
#endif

#ifdef __cplusplus
#  define TARVIK_GRAPH_NOEXCEPT noexcept
extern "C" {
#else
#  define TARVIK_GRAPH_NOEXCEPT
#endif

/* Status codes; their values never change. */
typedef enum tarvik_status {
  TARVIK_OK = 0,
  TARVIK_NULL_ARGUMENT = 1,     /* a required pointer is null */
  TARVIK_BAD_ORDER = 2,         /* the order is negative */
  TARVIK_BAD_OFFSETS = 3,       /* row offsets do not start at 0 or decrease */
  TARVIK_INDEX_OUT_OF_RANGE = 4, /* a column index is negative or not below n */
  TARVIK_BAD_ROWS = 5,          /* not 0 <= r0 <= r1 <= n */
  TARVIK_BAD_ARGUMENT = 6,      /* a stride, part, count, threshold or alignment is invalid */
  TARVIK_OUT_OF_MEMORY = 7,     /* the heap refused */
  TARVIK_TOO_LARGE = 8,         /* a size does not fit the types it must fit */
  TARVIK_BAD_STATE = 9,         /* a builder part read or linked out of turn, or finished twice */
  TARVIK_CANCELLED = 10         /* the caller's cancel flag was set; every thread has stopped */
} tarvik_status;

/* The fixed text of a status ("not enough memory", ...); a text for unknown
 * values too. Never null; static storage. */
TARVIK_GRAPH_API const char *tarvik_status_message(int status) TARVIK_GRAPH_NOEXCEPT;

/* The library's version, "MAJOR.MINOR.PATCH"; static storage. */
TARVIK_GRAPH_API const char *tarvik_graph_version(void) TARVIK_GRAPH_NOEXCEPT;

/* The name of the instruction set the library's handles count with
 * ("avx512", "avx2", "x86_64_v2", "neon", "scalar"); static storage. The best
 * one this CPU runs, unless the environment variable TARVIK_ISA names another
 * that is built in and that this CPU runs: it is read once, at the first call
 * that needs a table, and a name the library cannot use is ignored (nothing
 * is printed), so a host that asked for one compares this with its request.
 * Added in 0.2.0. */
TARVIK_GRAPH_API const char *tarvik_graph_isa(void) TARVIK_GRAPH_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Floating-point environment, as a value that can travel between threads,
 * processes and machines: rounding is 0 to nearest, 1 downward, 2 upward,
 * 3 toward zero; flush_to_zero and denormals_are_zero are 0 or 1 (on
 * aarch64 one bit, FPCR.FZ, does both, and is read as both). */
typedef struct tarvik_fp_env {
  int32_t rounding;
  int32_t flush_to_zero;
  int32_t denormals_are_zero;
} tarvik_fp_env;

/* The calling thread's environment. */
TARVIK_GRAPH_API tarvik_status tarvik_fp_env_capture(tarvik_fp_env *env) TARVIK_GRAPH_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Graph handles. */
typedef struct tarvik_graph tarvik_graph;
typedef struct tarvik_graph_builder tarvik_graph_builder;

/* A builder that reads the n*n doubles of m (run p at offset p*n), exactly as
 * chua_like_norm() does: q is in N(p) when m[p*n + q] > 0.0 (an ordered
 * comparison: NaN, -0.0 and negatives are not neighbours), and p is always
 * in N(p) whatever the diagonal holds. The rows are split into `parts`
 * (1 <= parts <= max(n, 1), else TARVIK_BAD_ARGUMENT) ranges of equal size; the matrix is only read,
 * during tarvik_graph_builder_read(), and must stay unchanged until every
 * part has been read. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_dense(const double *m, int32_t n, int32_t parts,
                                                          tarvik_graph_builder **out) TARVIK_GRAPH_NOEXCEPT;

/* A builder that reads CSR: row p's entries are indices[indptr[p] ..
 * indptr[p + 1]) with values[...] (values may be null: every stored entry
 * is then a neighbour). q is in N(p) when any stored entry (p, q) has a
 * value > 0.0, so duplicates count once and their order does not matter;
 * rows need not be sorted; p is always in N(p). indptr has n + 1 entries,
 * must start at 0 and never decrease; every index must lie in [0, n).
 * These are checked here (indices as each part is read), before anything is
 * built. The arrays are borrowed until the last part has been read. Parts
 * (1 <= parts <= max(n, 1), else TARVIK_BAD_ARGUMENT) split the rows into
 * ranges of about equal stored entries. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_csr(int32_t n, const int64_t *indptr, const int32_t *indices,
                                                        const double *values, int32_t parts,
                                                        tarvik_graph_builder **out) TARVIK_GRAPH_NOEXCEPT;

/* Reads one part (0 <= part < parts). Distinct parts may be read by distinct
 * threads at once; each part once. In the environment of env (or, if null,
 * of the calling thread), since the test > 0.0 honours denormals-are-zero. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_read(tarvik_graph_builder *builder, int32_t part,
                                                         const tarvik_fp_env *env) TARVIK_GRAPH_NOEXCEPT;

/* Optional, once every part is read: part `part`'s share of the rest of the
 * building, so that finishing is left with little more than O(n) work:
 * for CSR with parts > 1, its rows' compact lists, their work, and the
 * transpose of its columns; for a dense builder of several parts, its rows'
 * lists where the degrees leave lists to pay, else its share of the column
 * sums' slab where those count. Distinct parts may be linked by distinct
 * threads at once, each part once; either every part is linked before
 * finishing, or none is. A builder of several parts holds the room for this
 * from its start: for CSR, about three times the stored entries; dense,
 * address space for the slab (n * n / 8 bytes) and for the most members
 * lists are kept for, touched only as far as linking fills it. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_link(tarvik_graph_builder *builder,
                                                         int32_t part) TARVIK_GRAPH_NOEXCEPT;

/* Once every part is read (and linked, if any is): the finished handle into
 * *out. The builder is left to be freed either way, and finishes once. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_builder_finish(tarvik_graph_builder *builder,
                                                           tarvik_graph **out) TARVIK_GRAPH_NOEXCEPT;

/* Releases a builder (null is ignored). */
TARVIK_GRAPH_API void tarvik_graph_builder_free(tarvik_graph_builder *builder) TARVIK_GRAPH_NOEXCEPT;

/* Build in one call on the calling thread: a builder of one part, read and
 * finished. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_from_dense(const double *m, int32_t n,
                                                       tarvik_graph **out) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API tarvik_status tarvik_graph_from_csr(int32_t n, const int64_t *indptr, const int32_t *indices,
                                                     const double *values, tarvik_graph **out) TARVIK_GRAPH_NOEXCEPT;

/* Releases a handle (null is ignored). No query may be running on it. */
TARVIK_GRAPH_API void tarvik_graph_free(tarvik_graph *graph) TARVIK_GRAPH_NOEXCEPT;

/* The order n, |N(p)| (p itself included; 0 when p is out of range), the
 * number of stored neighbour entries (the sum of |N(p)|), and whether the
 * handle counts by bit rows (1) or by neighbour lists (0). */
TARVIK_GRAPH_API int32_t tarvik_graph_order(const tarvik_graph *graph) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API int32_t tarvik_graph_degree(const tarvik_graph *graph, int32_t p) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API int64_t tarvik_graph_entries(const tarvik_graph *graph) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API int32_t tarvik_graph_dense_counting(const tarvik_graph *graph) TARVIK_GRAPH_NOEXCEPT;

/* The counting work of rows [r0, r1): the sum over their p of
 * sum over r in N(p) of |{q : r in N(q)}|. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_work(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                 int64_t *work) TARVIK_GRAPH_NOEXCEPT;

/* Splits [0, n) into `blocks` consecutive row ranges of about equal work:
 * bounds[0] = 0 <= bounds[1] <= ... <= bounds[blocks] = n (blocks + 1
 * entries). 1 <= blocks <= max(n, 1), else TARVIK_BAD_ARGUMENT. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_partition(const tarvik_graph *graph, int32_t blocks,
                                                      int32_t *bounds) TARVIK_GRAPH_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Queries. All read the handle only; each takes its own scratch, in
 * proportion to n (plus, for dense counting, 64 rows of n doubles). */

/* Rows [r0, r1) of the dense result: out[(p - r0) * row_stride + q] =
 * s(p, q) for q < n, diagonal +0.0; row_stride >= n. Entries past n in each
 * row are left alone. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_dense_rows(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                       double *out, int64_t row_stride,
                                                       const tarvik_fp_env *env) TARVIK_GRAPH_NOEXCEPT;

/* The whole n*n result into m (run p at offset p*n), written in `parts`
 * disjoint pieces: a call writes piece `part` (0 <= part < parts) and no
 * entry of any other, so that threads may write distinct parts at once.
 * Pieces are balanced by work; each pair is counted once, by the piece that
 * holds its upper-triangle tile, which writes the mirror entry too. When
 * every part has returned TARVIK_OK, m holds what chua_like_norm() gives.
 * m may be the matrix the handle was built from (built first, then written).
 * 1 <= parts <= max(n, 1), else TARVIK_BAD_ARGUMENT (as for the writers). */
TARVIK_GRAPH_API tarvik_status tarvik_graph_write_matrix(const tarvik_graph *graph, double *m, int32_t part,
                                                         int32_t parts, const tarvik_fp_env *env) TARVIK_GRAPH_NOEXCEPT;

/* The same write, all or nothing: a writer takes the scratch of all `parts`
 * parts up front (or fails, having written nothing), after which writing a
 * part cannot fail. Distinct parts may be written by distinct threads at
 * once, each part by one thread at a time; the writer is released with
 * tarvik_matrix_writer_free(), after the last write and before the handle.
 * 1 <= parts <= max(n, 1), else TARVIK_BAD_ARGUMENT. */
typedef struct tarvik_matrix_writer tarvik_matrix_writer;
TARVIK_GRAPH_API tarvik_status tarvik_graph_matrix_writer(const tarvik_graph *graph, int32_t parts,
                                                          tarvik_matrix_writer **out) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API tarvik_status tarvik_matrix_writer_write(tarvik_matrix_writer *writer, double *m, int32_t part,
                                                          const tarvik_fp_env *env) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API void tarvik_matrix_writer_free(tarvik_matrix_writer *writer) TARVIK_GRAPH_NOEXCEPT;

/* A writer told what m holds before the write, so that it need not store
 * again what is there already: the result is the same, and far fewer bytes
 * go to memory where rows share with few others.
 *   TARVIK_BUFFER_ANY     anything: every entry is stored (as above);
 *   TARVIK_BUFFER_ZEROS   +0.0 in every entry, as calloc() or a fresh
 *                         mapping gives it;
 *   TARVIK_BUFFER_SOURCE  the dense matrix the handle was built from,
 *                         unchanged since: rows whose entries not above zero
 *                         were all +0.0 are written where they change.
 * A promise the writer cannot hold the buffer to is not relied on: with
 * SOURCE, an m other than the handle's own matrix, a handle built from CSR
 * and rows that held other entries are stored whole. An m that breaks the
 * promise gives wrong entries. Any other value of `buffer` is
 * TARVIK_BAD_ARGUMENT. */
#define TARVIK_BUFFER_ANY 0
#define TARVIK_BUFFER_ZEROS 1
#define TARVIK_BUFFER_SOURCE 2
TARVIK_GRAPH_API tarvik_status tarvik_graph_matrix_writer_over(const tarvik_graph *graph, int32_t parts,
                                                               int32_t buffer,
                                                               tarvik_matrix_writer **out) TARVIK_GRAPH_NOEXCEPT;

/* chua_like_norm(m, &n) with a status: builds a handle from m, writes m
 * over itself (TARVIK_BUFFER_SOURCE). On any failure m is unchanged. */
TARVIK_GRAPH_API tarvik_status tarvik_similarity_in_place(double *m, int32_t n) TARVIK_GRAPH_NOEXCEPT;

/* A sparse result: rows r0 .. r1 of the similarity as CSR over n columns,
 * local row i being row r0 + i. Columns ascend within a row; no zero and no
 * diagonal entry is stored. */
typedef struct tarvik_sparse tarvik_sparse;

/* Rows [r0, r1) as CSR: exactly the pairs p != q with k > 0, their values
 * bit for bit those of the dense result, then cut by the filters:
 *   min_value (null: none; NaN is TARVIK_BAD_ARGUMENT): keep s >= *min_value;
 *   top_k (negative: none): of what is kept, the top_k largest values of
 *     each row, the lower column first among equal values; 0 gives empty
 *     rows.
 * Its peak memory beyond the handle is O(n + stored entries), and
 * O(n + (r1 - r0) * top_k) with top_k. (For a handle with lists, address
 * space for a bound on the entries, the rows' counting work, is taken at
 * once and what is left over given back at the end: only what is written
 * is touched.) */
TARVIK_GRAPH_API tarvik_status tarvik_graph_sparse_rows(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                        int64_t top_k, const double *min_value,
                                                        const tarvik_fp_env *env,
                                                        tarvik_sparse **out) TARVIK_GRAPH_NOEXCEPT;

/* The result's rows (r1 - r0), columns (n) and stored entries; its arrays:
 * indptr (rows + 1 entries, starting at 0), indices and values (entries
 * each). The pointers stay valid until tarvik_sparse_free(). */
TARVIK_GRAPH_API int64_t tarvik_sparse_rows(const tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API int64_t tarvik_sparse_columns(const tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API int64_t tarvik_sparse_entries(const tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API const int64_t *tarvik_sparse_indptr(const tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API const int32_t *tarvik_sparse_indices(const tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API const double *tarvik_sparse_values(const tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;

/* Copies the result's arrays into the caller's (indptr rows + 1 entries,
 * indices and values entries each), so that a host can give them to its own
 * allocator; indices may be written as int64 instead (index_bytes 8) or
 * int32 (index_bytes 4). */
TARVIK_GRAPH_API tarvik_status tarvik_sparse_copy(const tarvik_sparse *result, int64_t *indptr, void *indices,
                                                  int32_t index_bytes, double *values) TARVIK_GRAPH_NOEXCEPT;

/* Releases a result (null is ignored). */
TARVIK_GRAPH_API void tarvik_sparse_free(tarvik_sparse *result) TARVIK_GRAPH_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Whole calls (since 0.2.0): a handle built, the whole matrix written, or
 * the sparse rows of a range answered in one call, on threads that the call
 * starts and joins. The calling thread is one of the workers. Work is split
 * into blocks balanced by work, at most 4 per worker and each of at least
 * 256 rows where there are that many, and a call runs at most as many
 * threads as it has blocks. A thread that cannot start is done without:
 * the others, the calling one among them, do its work, with the same bits.
 * Results are bit for bit those of the parts-level calls above. */

/* Which array a tarvik_allocator is asked for. */
#define TARVIK_ARRAY_INDPTR 0
#define TARVIK_ARRAY_INDICES 1
#define TARVIK_ARRAY_VALUES 2

/* The caller's allocator for a result's arrays, so that a host can own
 * them without a copy. Called on the calling thread only, after every
 * block has finished and the sizes are known (with a query's
 * allocate_bound, possibly before the blocks start, for a bound on the
 * entries: see tarvik_sparse_query). alloc returns room for
 * `count` elements of `element_bytes` bytes (count may be 0; the pointer
 * must still be non-null), aligned at least as the element; null refuses
 * (TARVIK_OUT_OF_MEMORY), a misaligned pointer is given back through free
 * (TARVIK_BAD_ARGUMENT). free is called only for the arrays of a call that
 * then fails: after TARVIK_OK the caller owns all three. */
typedef struct tarvik_allocator {
  void *(*alloc)(void *user, int32_t array, int64_t count, int32_t element_bytes);
  void (*free)(void *user, int32_t array, void *pointer);
  void *user;
} tarvik_allocator;

/* How a whole call runs. `size` is sizeof(tarvik_run) as the caller was
 * built with (tarvik_run_init() sets it and the defaults): fields past it
 * take their defaults, so that later versions can add fields. A null run
 * is the defaults.
 *   workers    0 (default): every core of the process's affinity mask, at
 *              most 1024; 1 .. 1024 that many; anything else is
 *              TARVIK_BAD_ARGUMENT;
 *   env        null (default): the calling thread's environment, which
 *              every worker then runs in; else that environment;
 *   cancel     null (default): none; else an int32_t that the caller may
 *              set to nonzero from any thread (an atomic store, or a plain
 *              aligned one): every thread of the call reads it in every
 *              phase (every 64 rows of a dense pass, every 4,096 rows of a
 *              sparse query) and stops, and the call returns
 *              TARVIK_CANCELLED once every thread has stopped, with all it
 *              allocated freed;
 *   allocator  null (default): a sparse result is the library's
 *              tarvik_sparse; else its arrays come from the allocator. */
typedef struct tarvik_run {
  uint32_t size;
  int32_t workers;
  const tarvik_fp_env *env;
  const int32_t *cancel;
  const tarvik_allocator *allocator;
} tarvik_run;

/* The defaults, with size = sizeof(tarvik_run) as this header has it. Inline,
 * so that it writes the caller's own struct and no more; a host without the
 * header (ctypes, say) sets the fields itself. Null is ignored. */
static inline void tarvik_run_init(tarvik_run *run) TARVIK_GRAPH_NOEXCEPT {
  if (run == NULL) return;
  run->size = (uint32_t)sizeof(tarvik_run);
  run->workers = 0;
  run->env = NULL;
  run->cancel = NULL;
  run->allocator = NULL;
}

/* A sparse query, extended by the same rule of `size`:
 *   index_bytes  with an allocator, the width of indptr and indices: 0
 *                (default) 4 where the entries fit int32_t, else 8; 4
 *                (TARVIK_TOO_LARGE past INT32_MAX entries); 8; anything
 *                else is TARVIK_BAD_ARGUMENT. Without one, ignored;
 *   top_k        negative (default -1): none; else as for
 *                tarvik_graph_sparse_rows();
 *   min_value    null (default): none; else as for
 *                tarvik_graph_sparse_rows() (NaN is TARVIK_BAD_ARGUMENT);
 *   tie_key      null (default): among equal values top_k keeps the lower
 *                column first; else n int32_t keys, one per column, read
 *                only: the lower key first, equal keys the lower column
 *                (added in 0.2.0);
 *   edges_only   0 (default): every pair that shares a neighbour; 1: only
 *                the graph's own edges, (p, q) with q in N(p) and q != p,
 *                each once, columns ascending, each value the one of the
 *                full result at that place; min_value and top_k then cut
 *                these, in that order (added in 0.2.0);
 *   symmetric    0 (default); 1: (p, q) is kept when row p or row q keeps
 *                it: with top_k, when q is among p's top k or p among q's
 *                (the cuts in the order min_value, top_k, then the union);
 *                with edges_only, when q is in N(p) or p in N(q); each with
 *                the full result's value, rows in column order; for whole
 *                graphs only (r0 = 0 and r1 = n, else TARVIK_BAD_ARGUMENT);
 *                without either the rows are symmetric already (added in
 *                0.2.0);
 *   allocate_bound  0 (default): the allocator is asked for the result's
 *                sizes once every block has finished, and the rows are
 *                copied there; 1: where the handle has lists and no
 *                symmetric union is formed, it may instead be asked,
 *                before any row is counted, for room for a bound on the
 *                entries (the rows' counting work, at most top_k a row),
 *                and the rows are written straight into it: *arrays then
 *                gives the entries written, which may be fewer than were
 *                asked for, and the room past them is the caller's to give
 *                back. With index_bytes 0 the width is then 4 where the
 *                bound fits int32_t. Where the allocator refuses the bound
 *                (null), it is asked again once the sizes are known. Any
 *                other value is TARVIK_BAD_ARGUMENT (added in 0.3.0).
 * Any other value of edges_only or symmetric is TARVIK_BAD_ARGUMENT. */
typedef struct tarvik_sparse_query {
  uint32_t size;
  int32_t index_bytes;
  int64_t top_k;
  const double *min_value;
  const int32_t *tie_key;
  int32_t edges_only;
  int32_t symmetric;
  int32_t allocate_bound;
} tarvik_sparse_query;

/* The defaults, with size = sizeof(tarvik_sparse_query) as this header has
 * it; inline, as tarvik_run_init(). Null is ignored. */
static inline void tarvik_sparse_query_init(tarvik_sparse_query *query) TARVIK_GRAPH_NOEXCEPT {
  if (query == NULL) return;
  query->size = (uint32_t)sizeof(tarvik_sparse_query);
  query->index_bytes = 0;
  query->top_k = -1;
  query->min_value = NULL;
  query->tie_key = NULL;
  query->edges_only = 0;
  query->symmetric = 0;
  query->allocate_bound = 0;
}

/* A sparse result in a caller's allocator's arrays: indptr (rows + 1
 * entries) and indices (entries) of index_bytes each (4: int32_t, 8:
 * int64_t), values (entries doubles), as tarvik_sparse describes them. */
typedef struct tarvik_sparse_arrays {
  int64_t rows;
  int64_t columns;
  int64_t entries;
  int32_t index_bytes;
  void *indptr;
  void *indices;
  double *values;
} tarvik_sparse_arrays;

/* A handle, as tarvik_graph_builder_dense() / _csr() with every part read
 * and linked on the call's threads and then finished; the same arguments
 * and checks. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_build_dense(const double *m, int32_t n, const tarvik_run *run,
                                                        tarvik_graph **out) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API tarvik_status tarvik_graph_build_csr(int32_t n, const int64_t *indptr, const int32_t *indices,
                                                      const double *values, const tarvik_run *run,
                                                      tarvik_graph **out) TARVIK_GRAPH_NOEXCEPT;

/* The whole n*n result into m (run p at offset p*n), as every part of a
 * writer made by tarvik_graph_matrix_writer_over(graph, parts, buffer)
 * writes it; buffer is TARVIK_BUFFER_ANY, _ZEROS or _SOURCE. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_matrix(const tarvik_graph *graph, double *m, int32_t buffer,
                                                   const tarvik_run *run) TARVIK_GRAPH_NOEXCEPT;

/* Rows [r0, r1) as one CSR result, the entries of
 * tarvik_graph_sparse_rows() with the query's filters (null: none).
 * Without an allocator the result is *out (arrays may be null); with one,
 * its arrays are described in *arrays (out may be null). */
TARVIK_GRAPH_API tarvik_status tarvik_graph_sparse(const tarvik_graph *graph, int32_t r0, int32_t r1,
                                                   const tarvik_sparse_query *query, const tarvik_run *run,
                                                   tarvik_sparse **out,
                                                   tarvik_sparse_arrays *arrays) TARVIK_GRAPH_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Row sets (added in 0.3.0): a handle that answers the sparse rows of one
 * range [r0, r1) of a graph of order n, built from some of the graph's rows
 * only, so that its memory follows those rows and not n. Row p's counts
 * meet only the rows q whose N(q) shares a vertex with N(p); the set holds,
 * of the rows it is given, the lists of its own rows, the in-lists
 * {q : r in N(q)} of every r in those lists, and the degrees |N(q)| of the
 * rows in them (the halo), in local ids, with the map back to global ids.
 * Its rows' results are bit for bit those of tarvik_graph_sparse() on the
 * whole graph's handle. */
typedef struct tarvik_row_set tarvik_row_set;

/* A row set of rows [r0, r1) (0 <= r0 <= r1 <= n, else TARVIK_BAD_ROWS)
 * from `count` rows of the graph: rows[i] (ascending, no repeats, each in
 * [0, n): else TARVIK_BAD_ARGUMENT and TARVIK_INDEX_OUT_OF_RANGE) has the
 * entries indices[indptr[i] .. indptr[i + 1]) with values[...] (values may
 * be null), global column ids, read as tarvik_graph_builder_csr() reads a
 * row (q in N(p) when a stored entry (p, q) has a value > 0.0, in the
 * environment of the run; p always in N(p)). indptr has count + 1 entries,
 * starts at 0 and never decreases (else TARVIK_BAD_OFFSETS); every index
 * lies in [0, n). The rows must hold every row of [r0, r1) (else
 * TARVIK_BAD_ROWS) and every row q whose N(q) meets N(p) for one of them:
 * every member of such an N(p) must be among the rows (it is in its own
 * list), else TARVIK_BAD_ARGUMENT; a row q left out whose list meets N(p)
 * only elsewhere cannot be seen, and gives wrong values in row p. Other
 * rows may be given; they cost memory and change nothing. The arrays are
 * only read, during the call. The set is built on the calling thread, in
 * the environment of `run` and stopped by its cancel flag (its workers and
 * allocator are not used): a build of one part, which needs the least
 * memory. It holds about twice the entries of the given rows (their lists
 * and the transpose, 4 bytes each) and 100 bytes for each of them. */
TARVIK_GRAPH_API tarvik_status tarvik_graph_build_rows(int32_t n, int32_t r0, int32_t r1, int32_t count,
                                                       const int32_t *rows, const int64_t *indptr,
                                                       const int32_t *indices, const double *values,
                                                       const tarvik_run *run,
                                                       tarvik_row_set **out) TARVIK_GRAPH_NOEXCEPT;

/* Rows [r0, r1) of the set's own range (else TARVIK_BAD_ROWS), with the
 * arguments, filters and results of tarvik_graph_sparse(): global column
 * ids over n columns, the same entries and bits as the whole graph's
 * handle gives; tie_key, if given, holds n keys (one per global column).
 * symmetric = 1 is TARVIK_BAD_ARGUMENT: it needs the whole graph's rows. */
TARVIK_GRAPH_API tarvik_status tarvik_row_set_sparse(const tarvik_row_set *set, int32_t r0, int32_t r1,
                                                     const tarvik_sparse_query *query, const tarvik_run *run,
                                                     tarvik_sparse **out,
                                                     tarvik_sparse_arrays *arrays) TARVIK_GRAPH_NOEXCEPT;

/* The graph's order n, the set's own rows (into *r0 and *r1; either may be
 * null) and the rows it holds beyond them (the halo it keeps: rows whose
 * lists meet its own rows' lists, and any other given rows); 0 for null. */
TARVIK_GRAPH_API int32_t tarvik_row_set_order(const tarvik_row_set *set) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API void tarvik_row_set_range(const tarvik_row_set *set, int32_t *r0,
                                           int32_t *r1) TARVIK_GRAPH_NOEXCEPT;
TARVIK_GRAPH_API int32_t tarvik_row_set_halo(const tarvik_row_set *set) TARVIK_GRAPH_NOEXCEPT;

/* Releases a row set (null is ignored). No query may be running on it. */
TARVIK_GRAPH_API void tarvik_row_set_free(tarvik_row_set *set) TARVIK_GRAPH_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARVIK_GRAPH_H */
