"""Graph handles of libtarvik_graph, and the local queries on them.

Each public function makes two of the library's whole calls, one that
builds the handle (its rows read and linked on the call's threads) and one
that answers the query (the dense matrix, or the sparse rows of a range,
cut and joined into one result); the library starts and joins their
threads. The caller's floating-point environment is captured on its own
thread and handed to both. The calls run through _engine.cancellable(), so
that Ctrl-C stops them and is raised once they have returned.
"""

from __future__ import annotations

import ctypes
import mmap
import weakref
from typing import Optional, Tuple

import numpy as np

from . import _engine, _native
from ._adjacency import (Csr, Dense, check_min_value, check_rows, check_square_float64, check_top_k,
                         is_sparse_array, read_adjacency, scipy_sparse)
from ._arrays import base_view, refuse_masked
from ._native import FpEnv, c_double_p, c_int32_p, c_int64_p

# The most threads a call takes (tarvik_graph.h).
MOST_WORKERS = 1024


def check_workers(workers: object) -> int:
    """The worker count as the library takes it: None and 0 for every core
    this process may run on (0), else 1 to MOST_WORKERS threads; anything
    else is a ValueError."""
    if workers is None:
        return 0
    if (isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (int, np.integer))
            or not 0 <= workers <= MOST_WORKERS):
        raise ValueError(f"workers: expected None or 0 (every core), or an integer in 1-{MOST_WORKERS:,}, "
                         f"got {workers!r}")
    return int(workers)


def _pointer(array: Optional[np.ndarray], kind):
    return None if array is None else array.ctypes.data_as(kind)


class Graph:
    """A finished handle, freed by close() or when collected. The arrays it
    was built from are not kept: the handle holds its own neighbour lists."""

    def __init__(self, handle: int, library: ctypes.CDLL):
        self._library = library
        self._handle = ctypes.c_void_p(handle)
        self._finalizer = weakref.finalize(self, library.tarvik_graph_free, self._handle)
        self.n = int(library.tarvik_graph_order(self._handle))

    @property
    def handle(self) -> ctypes.c_void_p:
        if not self._finalizer.alive:
            raise ValueError("the graph has been closed")
        return self._handle

    def close(self) -> None:
        self._finalizer()

    def __enter__(self) -> "Graph":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _sparse_call(self):
        return self._library.tarvik_graph_sparse

    @property
    def dense_counting(self) -> bool:
        return bool(self._library.tarvik_graph_dense_counting(self.handle))

    def work(self, r0: int, r1: int) -> int:
        work = ctypes.c_int64()
        _native.check(self._library.tarvik_graph_work(self.handle, r0, r1, ctypes.byref(work)))
        return work.value

    def partition(self, blocks: int) -> np.ndarray:
        """blocks + 1 bounds of consecutive row ranges of about equal work."""
        bounds = np.empty(blocks + 1, dtype=np.int32)
        _native.check(self._library.tarvik_graph_partition(self.handle, blocks,
                                                           bounds.ctypes.data_as(c_int32_p)))
        return bounds

    def matrix(self, m: np.ndarray, buffer: int, workers: int, env: Optional[FpEnv],
               cancel: Optional[ctypes.c_int32] = None) -> None:
        """The whole n x n result into the C- or Fortran-contiguous float64
        m, whose content before the call `buffer` states (TARVIK_BUFFER_*)."""
        run = _engine.run_options(workers, env, cancel)
        _native.check(self._library.tarvik_graph_matrix(self.handle, m.ctypes.data_as(c_double_p), buffer,
                                                        ctypes.byref(run)), "writing the similarity")

    def sparse(self, r0: int, r1: int, top_k: int, min_value: Optional[float], workers: int,
               env: Optional[FpEnv], cancel: Optional[ctypes.c_int32] = None, *,
               tie_key: Optional[np.ndarray] = None, edges_only: bool = False, symmetric: bool = False
               ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Rows [r0, r1) as CSR arrays (indptr, indices, values), allocated
        by numpy: int32 indptr and indices where the entries fit them, else
        int64. top_k -1 and min_value None for none; tie_key None or n
        contiguous int32 keys (check_tie_key)."""
        query = _native.SparseQuery()  # zeros, and top_k below: the defaults
        query.size = ctypes.sizeof(_native.SparseQuery)
        query.top_k = top_k
        threshold = None if min_value is None else ctypes.c_double(min_value)
        if threshold is not None:
            query.min_value = ctypes.pointer(threshold)
        if tie_key is not None:
            query.tie_key = tie_key.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))
        query.edges_only = int(edges_only)
        query.symmetric = int(symmetric)
        query.allocate_bound = 1  # the rows written straight into numpy's arrays, cut to the entries after
        allocator = _engine.NumpyAllocator()
        run = _engine.run_options(workers, env, cancel, allocator)
        arrays = _native.SparseArrays()
        status = self._sparse_call()(self.handle, r0, r1, ctypes.byref(query), ctypes.byref(run), None,
                                     ctypes.byref(arrays))
        _native.check(status, "sparse_similarity")
        return (allocator.take(_native.ARRAY_INDPTR), allocator.take(_native.ARRAY_INDICES, arrays.entries),
                allocator.take(_native.ARRAY_VALUES, arrays.entries))


class RowSet(Graph):
    """A row set: the handle of rows r0 .. r1 of a graph of order n, built
    from those rows and their halo (build_rows()); sparse() answers rows
    within them, with global columns, as the whole graph's handle does.
    halo: the rows it holds beyond its own."""

    def __init__(self, handle: int, library: ctypes.CDLL, rows: Tuple[int, int]):
        self._library = library
        self._handle = ctypes.c_void_p(handle)
        self._finalizer = weakref.finalize(self, library.tarvik_row_set_free, self._handle)
        self.n = int(library.tarvik_row_set_order(self._handle))
        self.rows = rows
        self.halo = int(library.tarvik_row_set_halo(self._handle))

    def _sparse_call(self):
        return self._library.tarvik_row_set_sparse


def build_rows(n: int, own: Tuple[int, int], rows: np.ndarray, indptr: np.ndarray, indices: np.ndarray,
               values: Optional[np.ndarray], workers: int, env: Optional[FpEnv],
               cancel: Optional[ctypes.c_int32] = None) -> RowSet:
    """The row set of rows own = (r0, r1) from the rows `rows` (ascending
    int32 global ids) with their CSR arrays (int64 indptr from 0, int32
    global indices, float64 values or None): the own rows and every row
    whose neighbours meet theirs."""
    library = _native.graph_library()
    run = _engine.run_options(workers, env, cancel)
    handle = ctypes.c_void_p()
    status = library.tarvik_graph_build_rows(n, own[0], own[1], rows.size, _pointer(rows, c_int32_p),
                                             _pointer(indptr, c_int64_p), _pointer(indices, c_int32_p),
                                             _pointer(values, c_double_p), ctypes.byref(run), ctypes.byref(handle))
    _native.check(status, "building the row set")
    return RowSet(handle.value, library, own)


def build(adjacency: "Dense | Csr", workers: int, env: Optional[FpEnv],
          cancel: Optional[ctypes.c_int32] = None) -> Graph:
    """The handle of an adjacency, built on `workers` threads (0: every
    core)."""
    library = _native.graph_library()
    run = _engine.run_options(workers, env, cancel)
    handle = ctypes.c_void_p()
    if isinstance(adjacency, Dense):
        status = library.tarvik_graph_build_dense(adjacency.matrix.ctypes.data_as(c_double_p), adjacency.n,
                                                  ctypes.byref(run), ctypes.byref(handle))
    else:
        status = library.tarvik_graph_build_csr(adjacency.n, _pointer(adjacency.indptr, c_int64_p),
                                                _pointer(adjacency.indices, c_int32_p),
                                                _pointer(adjacency.values, c_double_p), ctypes.byref(run),
                                                ctypes.byref(handle))
    _native.check(status, "building the graph")
    return Graph(handle.value, library)


def csr_matrix(sparse, values, indices, indptr, shape, array=False):
    """A csr_matrix (a csr_array with `array`) over exactly these arrays
    (sorted columns, no duplicates, as every result of the library has)."""
    result = (sparse.csr_array if array else sparse.csr_matrix)((values, indices, indptr), shape=shape, copy=False)
    result.has_sorted_indices = True
    result.has_canonical_format = True
    return result


# ---------------------------------------------------------------------------
# The public functions


# What a matrix writer's buffer holds before the write (tarvik_graph.h).
_BUFFER_ANY, _BUFFER_ZEROS, _BUFFER_SOURCE = 0, 1, 2

# From this size on, a new result is mapped afresh with huge pages asked for.
_HUGE_PAGES_FROM = 64 << 20


def zeroed_matrix(n: int) -> np.ndarray:
    """An n x n float64 array of +0.0. A large one is a fresh anonymous
    mapping with transparent huge pages asked for (where the system grants
    them), so that the writer's first touches fault once per 2 MiB rather
    than once per 4 KiB, which costs more than the write itself; numpy's own
    memory is used where that cannot be had."""
    size = n * n * 8
    if size < _HUGE_PAGES_FROM or not hasattr(mmap, "MADV_HUGEPAGE"):
        return np.zeros((n, n))
    try:
        region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    except (OSError, OverflowError, ValueError):
        return np.zeros((n, n))  # numpy's MemoryError where memory is short
    try:
        region.madvise(mmap.MADV_HUGEPAGE)
    except OSError:
        pass  # a hint only
    return np.frombuffer(region, dtype=np.float64).reshape(n, n)


def _check_out(out: object, n: int) -> Optional[np.ndarray]:
    """The buffer to write the n*n result into: out itself, C- or Fortran-
    ordered (the result is symmetric, so either reads the same)."""
    if out is None:
        return None
    refuse_masked(out, "out")
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out: expected a numpy.ndarray, got {type(out).__name__}")
    buffer = base_view(out)
    if check_square_float64(buffer, "out") != n:
        raise ValueError(f"out: expected shape ({n}, {n}), got {buffer.shape}")
    if not (buffer.flags.c_contiguous or buffer.flags.f_contiguous):
        raise ValueError("out: expected a C- or Fortran-contiguous array")
    if not buffer.flags.writeable:
        raise ValueError("out: the array is read-only")
    return buffer


def similarity(adjacency, *, workers=1, out=None) -> np.ndarray:
    """The dense n x n shared-neighbour similarity of an adjacency.

    adjacency: a square numpy array of bool, integers or floats up to
    float64, where q is a neighbour of p when adjacency[p, q] > 0 (compared
    in the array's own type) whatever the array's memory layout (it is left
    unchanged unless `out` is it); or any scipy.sparse matrix or array,
    whose row p gives N(p) (a stored entry > 0, duplicates counted once).
    Every vertex is its own neighbour. The result is bit for bit what
    chua_like_norm() gives for the dense equivalent: symmetric, diagonal
    +0.0.

    workers: None or 0 for every core this process may use, or 1 to 1,024:
    the threads that read the graph and write the result.

    out: a writeable float64 (n, n) array, C- or Fortran-contiguous, to
    write into and return (the adjacency itself included: it is read in
    full before anything is written); a new array otherwise.

    ValueError, TypeError or OverflowError for bad arguments, MemoryError
    when memory cannot be had, each before anything is written. Ctrl-C
    stops the call and raises KeyboardInterrupt once it has stopped; `out`
    then holds unspecified values.
    """
    count = check_workers(workers)
    graph_input = read_adjacency(adjacency)
    n = graph_input.n
    target = _check_out(out, n)
    if target is not None and not target.flags.aligned:
        target = None  # written into an aligned array, copied over after
    # A new result starts as +0.0 (untouched pages cost nothing), and a
    # matrix written over itself holds what was read: either way the writer
    # stores only what changes where rows share with few others. (The
    # library stores every entry of an `out` that is not the matrix it read.)
    if target is None:
        buffer, state = zeroed_matrix(n), _BUFFER_ZEROS
    else:
        buffer, state = target, _BUFFER_SOURCE if isinstance(graph_input, Dense) else _BUFFER_ANY
    env = _native.capture_fp_env()
    del adjacency

    def calls(cancel: ctypes.c_int32) -> None:
        nonlocal graph_input
        with build(graph_input, count, env, cancel) as graph:
            graph_input = None  # a converted copy of the input is no longer needed
            graph.matrix(buffer, state, count, env, cancel)

    _engine.cancellable(calls)
    if out is None:
        return buffer
    if buffer is not target:
        base_view(out)[...] = buffer  # symmetric: the same in either layout
    return out


def check_flag(value, what: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what}: expected True or False, got {type(value).__name__}")
    return bool(value)


def check_tie_key(tie_key, n: int) -> Optional[np.ndarray]:
    """None, or the keys as n contiguous int32 (a copy where they are not)."""
    if tie_key is None:
        return None
    expected = f"expected None or {n} integers that int32 holds, one per column"
    keys = np.asarray(tie_key)
    if keys.dtype.kind not in "iu":
        raise TypeError(f"tie_key: {expected}, got dtype {keys.dtype}")
    if keys.shape != (n,):
        raise ValueError(f"tie_key: {expected}, got shape {keys.shape}")
    if n > 0 and (keys.min() < -2**31 or keys.max() > 2**31 - 1):
        raise ValueError(f"tie_key: {expected}; {keys.min()} .. {keys.max()} is past that range")
    return np.ascontiguousarray(keys, dtype=np.int32)


def sparse_similarity(adjacency, *, rows=None, top_k=None, min_value=None, workers=1, edges_only=False,
                      symmetric=False, tie_key=None):
    """Rows of the shared-neighbour similarity as a scipy.sparse.csr_matrix.

    adjacency as for similarity(). rows=(r0, r1) gives rows r0 .. r1 - 1
    (shape (r1 - r0, n)); None gives all. The result holds exactly the
    off-diagonal pairs that share a neighbour, each value bit for bit the
    dense one, columns sorted and no zero stored; then
      min_value: keep only values >= min_value (NaN is a ValueError);
      top_k: of those, the top_k largest of each row, the lower column first
        among equal values (0 gives empty rows), or with tie_key (n integers
        that int32 holds, one per column) the lower key first, equal keys
        the lower column;
      edges_only=True: only the graph's own edges, (p, q) with q a neighbour
        of p and q != p, each with the value the full result has there
        (min_value and top_k then cut these);
      symmetric=True: (p, q) kept when row p or row q keeps it (with top_k,
        q among p's top_k or p among q's; with edges_only, an edge either
        way), each with the full result's value, for the whole graph only
        (rows=None).
    Indices and offsets are int32 where the number of entries allows, else
    int64. A SciPy sparse array (csr_array, coo_array, ...) gives a
    csr_array; a sparse matrix or a numpy array a csr_matrix. workers as
    for similarity(): the rows are split into blocks of about equal
    counting work, queried in parallel and joined into one result.

    ValueError (negative, reversed or too large rows, rows with
    symmetric=True, a NaN min_value, a negative top_k, a tie_key of another
    length or past int32, bad CSR), TypeError or OverflowError for bad arguments,
    MemoryError when memory cannot be had; KeyboardInterrupt, once the call
    has stopped, for Ctrl-C.
    """
    sparse = scipy_sparse()
    count = check_workers(workers)
    k = check_top_k(top_k)
    threshold = check_min_value(min_value)
    as_array = is_sparse_array(adjacency)
    graph_input = read_adjacency(adjacency)
    n = graph_input.n
    r0, r1 = check_rows(rows, n)
    edges_only = check_flag(edges_only, "edges_only")
    symmetric = check_flag(symmetric, "symmetric")
    if symmetric and rows is not None:
        raise ValueError("symmetric=True is defined for the whole graph only: give rows=None")
    keys = check_tie_key(tie_key, n)
    env = _native.capture_fp_env()
    del adjacency

    def calls(cancel: ctypes.c_int32):
        nonlocal graph_input
        with build(graph_input, count, env, cancel) as graph:
            graph_input = None
            return graph.sparse(r0, r1, k, threshold, count, env, cancel, tie_key=keys, edges_only=edges_only,
                                symmetric=symmetric)

    indptr, indices, values = _engine.cancellable(calls)
    return csr_matrix(sparse, values, indices, indptr, (r1 - r0, n), array=as_array)
