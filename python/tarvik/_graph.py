"""Graph handles of libtarvik_graph, and the local queries on them.

A handle is built once from an adjacency (its rows read by as many threads
as there are workers), is read-only afterwards, and answers queries for
blocks of rows from any number of threads at once; ctypes releases the GIL
during every call, so a thread pool keeps every core busy. The caller's
floating-point environment is captured on its own thread and handed to
every call a worker makes.
"""

from __future__ import annotations

import ctypes
import math
import mmap
import os
import weakref
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Callable, Iterable, Iterator, List, Optional, Sequence, Tuple, TypeVar

import numpy as np

from . import _native
from ._adjacency import (INT32_MAX, Csr, Dense, check_min_value, check_rows, check_square_float64, check_top_k,
                         is_sparse_array, read_adjacency, scipy_sparse)
from ._arrays import base_view, refuse_masked
from ._native import FpEnv, c_double_p, c_int32_p, c_int64_p

T = TypeVar("T")
Runner = Callable[[Callable[[int], T], Iterable[int]], List[T]]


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


def resolve_workers(workers: object) -> int:
    """The threads of a call: check_workers(), 0 read as the cores of this
    process's affinity mask (at most MOST_WORKERS)."""
    count = check_workers(workers)
    if count:
        return count
    try:
        return min(MOST_WORKERS, max(1, len(os.sched_getaffinity(0))))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return min(MOST_WORKERS, max(1, os.cpu_count() or 1))


@contextmanager
def thread_pool(workers: int) -> Iterator[Runner]:
    """run(f, items) -> [f(item) ...] on `workers` threads (the calling one
    when 1); every item runs even when another raises."""
    if workers == 1:
        yield lambda f, items: [f(i) for i in items]
        return
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="tarvik") as executor:
        def run(f, items):
            futures = [executor.submit(f, i) for i in items]
            return [future.result() for future in futures]

        yield run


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

    def pieces(self, r0: int, r1: int, count: int) -> List[Tuple[int, int]]:
        """[r0, r1) in about `count` consecutive pieces of about equal work
        (at least one, none empty unless r0 == r1)."""
        if count <= 1 or r1 - r0 <= 1:
            return [(r0, r1)]
        bounds = self.partition(max(1, min(count, self.n)))
        cut = [(max(a, r0), min(b, r1)) for a, b in zip(bounds[:-1].tolist(), bounds[1:].tolist())]
        cut = [(a, b) for a, b in cut if a < b]
        if len(cut) * 2 <= count:
            # A range much narrower than the graph: its share of the blocks
            # split further by rows.
            split = math.ceil(count / max(len(cut), 1))
            finer = []
            for a, b in cut:
                steps = np.linspace(a, b, min(split, b - a) + 1).round().astype(int).tolist()
                finer += [(x, y) for x, y in zip(steps[:-1], steps[1:]) if x < y]
            cut = finer
        return cut or [(r0, r1)]

    def dense_rows(self, r0: int, r1: int, env: Optional[FpEnv], out: Optional[np.ndarray] = None) -> np.ndarray:
        if out is None:
            out = np.empty((r1 - r0, self.n))
        _native.check(self._library.tarvik_graph_dense_rows(self.handle, r0, r1, out.ctypes.data_as(c_double_p),
                                                            out.strides[0] // 8, env))
        return out

    def sparse_rows(self, r0: int, r1: int, top_k: int, min_value: Optional[float],
                    env: Optional[FpEnv]) -> "NativeSparse":
        result = ctypes.c_void_p()
        threshold = None if min_value is None else ctypes.byref(ctypes.c_double(min_value))
        status = self._library.tarvik_graph_sparse_rows(self.handle, r0, r1, top_k, threshold, env,
                                                        ctypes.byref(result))
        _native.check(status)
        return NativeSparse(result.value, self._library)


def build_graph(adjacency: "Dense | Csr", parts: int, env: Optional[FpEnv], run: Runner) -> Graph:
    """The handle, its rows read in `parts` parts (clamped to the order)."""
    library = _native.graph_library()
    parts = max(1, min(parts, adjacency.n))
    builder = ctypes.c_void_p()
    if isinstance(adjacency, Dense):
        status = library.tarvik_graph_builder_dense(adjacency.matrix.ctypes.data_as(c_double_p), adjacency.n,
                                                    parts, ctypes.byref(builder))
    else:
        status = library.tarvik_graph_builder_csr(adjacency.n, _pointer(adjacency.indptr, c_int64_p),
                                                  _pointer(adjacency.indices, c_int32_p),
                                                  _pointer(adjacency.values, c_double_p), parts,
                                                  ctypes.byref(builder))
    _native.check(status, "building the graph")
    try:
        statuses = run(lambda part: library.tarvik_graph_builder_read(builder, part, env), range(parts))
        _native.check(_native.first_failure(statuses), "reading the graph")
        if parts > 1:
            # The rest of the building by parts too, so that finishing is short.
            statuses = run(lambda part: library.tarvik_graph_builder_link(builder, part), range(parts))
            _native.check(_native.first_failure(statuses), "building the graph")
        handle = ctypes.c_void_p()
        _native.check(library.tarvik_graph_builder_finish(builder, ctypes.byref(handle)), "building the graph")
    finally:
        library.tarvik_graph_builder_free(builder)
    return Graph(handle.value, library)


class _Owned:
    """Exposes memory that a native object owns as an array interface, and
    keeps the owner alive as long as any array over it is."""

    def __init__(self, owner: object, address: int, dtype: str, count: int):
        self._owner = owner
        self.__array_interface__ = {"shape": (count,), "typestr": dtype, "version": 3,
                                    "data": (address, False)}


class NativeSparse:
    """A tarvik_sparse result, freed by free() or when collected."""

    def __init__(self, handle: int, library: ctypes.CDLL):
        self._library = library
        self._handle = ctypes.c_void_p(handle)
        self._finalizer = weakref.finalize(self, library.tarvik_sparse_free, self._handle)
        self.rows = int(library.tarvik_sparse_rows(self._handle))
        self.entries = int(library.tarvik_sparse_entries(self._handle))

    def free(self) -> None:
        self._finalizer()

    def copy_into(self, indptr: np.ndarray, indices: np.ndarray, values: np.ndarray) -> None:
        """Copies into int64 indptr (rows + 1), int32/int64 indices and
        float64 values (entries each)."""
        _native.check(self._library.tarvik_sparse_copy(self._handle, indptr.ctypes.data_as(c_int64_p),
                                                       ctypes.c_void_p(indices.ctypes.data), indices.itemsize,
                                                       values.ctypes.data_as(c_double_p)))

    def arrays(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """indptr (int64), indices (int32) and values over the result's own
        memory, no copy; the result lives as long as they do."""
        library = self._library
        if self.entries == 0:
            indices, values = np.empty(0, np.int32), np.empty(0)
        else:
            indices = np.asarray(_Owned(self, library.tarvik_sparse_indices(self._handle), "<i4" if
                                        np.little_endian else ">i4", self.entries))
            values = np.asarray(_Owned(self, library.tarvik_sparse_values(self._handle),
                                       np.dtype(np.float64).str, self.entries))
        indptr = np.asarray(_Owned(self, library.tarvik_sparse_indptr(self._handle), np.dtype(np.int64).str,
                                   self.rows + 1))
        return indptr, indices, values


def csr_from_native(parts: Sequence[NativeSparse], n: int, run: Runner):
    """One scipy.sparse.csr_matrix of the parts' rows, in order: int32
    indices and offsets where n and the entries allow, else int64. Each part
    is freed as soon as it is copied."""
    sparse = scipy_sparse()
    rows = sum(p.rows for p in parts)
    total = sum(p.entries for p in parts)
    index_dtype = np.int32 if max(n, total) <= INT32_MAX else np.int64
    if len(parts) == 1 and index_dtype == np.int32:
        # The library's own arrays, not copied: the result keeps them alive.
        indptr, indices, values = parts[0].arrays()
        indptr = indptr.astype(np.int32)
    else:
        indptr = np.empty(rows + 1, dtype=index_dtype)
        indices = np.empty(total, dtype=index_dtype)
        values = np.empty(total)
        row_at = np.cumsum([0] + [p.rows for p in parts]).tolist()
        entry_at = np.cumsum([0] + [p.entries for p in parts]).tolist()

        def copy(i: int) -> None:
            part = parts[i]
            local = np.empty(part.rows + 1, dtype=np.int64)
            e0, e1 = entry_at[i], entry_at[i + 1]
            part.copy_into(local, indices[e0:e1], values[e0:e1])
            part.free()
            local += e0
            indptr[row_at[i]:row_at[i + 1]] = local[:-1]

        run(copy, range(len(parts)))
        indptr[rows] = total
    return csr_matrix(sparse, values, indices, indptr, (rows, n))


def rows_into_slots(graph: Graph, blocks: Sequence[Tuple[int, int]], top_k: int, min_value: Optional[float],
                    env: Optional[FpEnv], run: Runner):
    """The blocks' rows queried on the pool, each block copied as soon as it
    is done into its own slot of arrays sized by the bound top_k gives (its
    rows times top_k), while other blocks are still counted; the slots are
    then closed up in order and the arrays cut. Untouched memory costs
    nothing, and no block's result waits for the others. None without top_k
    (the rows' counting work bounds the entries too loosely: closing up
    nearly every slot, on one thread, cost more than copying every block
    after on all of them), where the bound does not fit int32 indices, or
    where the arrays cannot be had: the caller then puts the blocks
    together after."""
    n = graph.n
    if top_k < 0:
        return None
    per_row = min(max(n - 1, 0), top_k)
    slots = [(r1 - r0) * per_row for r0, r1 in blocks]
    total = sum(slots)
    rows = sum(r1 - r0 for r0, r1 in blocks)
    if max(n, total) > INT32_MAX:
        return None
    try:
        indptr = np.empty(rows + 1, dtype=np.int32)
        indices = np.empty(max(total, 1), dtype=np.int32)
        values = np.empty(max(total, 1))
    except MemoryError:
        return None
    starts = np.cumsum([0] + slots).tolist()

    def query(i: int) -> Tuple[int, np.ndarray]:
        part = graph.sparse_rows(*blocks[i], top_k, min_value, env)
        try:
            local = np.empty(part.rows + 1, dtype=np.int64)
            e0 = starts[i]
            part.copy_into(local, indices[e0:e0 + part.entries], values[e0:e0 + part.entries])
            return part.entries, local
        finally:
            part.free()

    done = run(query, range(len(blocks)))
    row = entry = 0
    for i, (entries, local) in enumerate(done):
        e0 = starts[i]
        if e0 != entry:  # moved down: numpy copies overlapping slices as if apart
            indices[entry:entry + entries] = indices[e0:e0 + entries]
            values[entry:entry + entries] = values[e0:e0 + entries]
        count = local.size - 1
        indptr[row:row + count] = local[:-1] + entry
        row += count
        entry += entries
    indptr[rows] = entry
    # No view of them is left: cut in place.
    indices.resize(entry, refcheck=False)
    values.resize(entry, refcheck=False)
    return csr_matrix(scipy_sparse(), values, indices, indptr, (rows, n))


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

    adjacency: a square float64 numpy array, where q is a neighbour of p
    when adjacency[p, q] > 0 whatever the array's memory layout (it is left
    unchanged unless `out` is it); or any scipy.sparse matrix or array,
    whose row p gives N(p) (a stored entry > 0, duplicates counted once).
    Every vertex is its own neighbour. The result is bit for bit what
    chua_like_norm() gives for the dense equivalent: symmetric, diagonal
    +0.0.

    workers: None for every core this process may use, or an integer >= 1:
    the threads that read the graph and write the result.

    out: a writeable float64 (n, n) array, C- or Fortran-contiguous, to
    write into and return (the adjacency itself included: it is read in
    full before anything is written); a new array otherwise.

    ValueError, TypeError or OverflowError for bad arguments, MemoryError
    when memory cannot be had, each before anything is written (the scratch
    of every part is taken before any part writes).
    """
    count = resolve_workers(workers)
    graph_input = read_adjacency(adjacency)
    n = graph_input.n
    target = _check_out(out, n)
    # A new result starts as +0.0 (untouched pages cost nothing), and a
    # matrix written over itself holds what was read: either way the writer
    # stores only what changes where rows share with few others. (The
    # library stores every entry of an `out` that is not the matrix it read.)
    result = zeroed_matrix(n) if target is None else None
    buffer = target if target is not None else result
    if result is not None:
        state = _BUFFER_ZEROS
    else:
        state = _BUFFER_SOURCE if isinstance(graph_input, Dense) else _BUFFER_ANY
    library = _native.graph_library()
    env = _native.capture_fp_env()
    pointer = buffer.ctypes.data_as(c_double_p)
    parts = max(1, min(count, n))
    with thread_pool(min(count, parts)) as run:
        with build_graph(graph_input, parts, env, run) as graph:
            del graph_input  # a C-ordered copy of the input is no longer needed

            # Every part's scratch first, so that the write is all or nothing.
            writer = ctypes.c_void_p()
            _native.check(library.tarvik_graph_matrix_writer_over(graph.handle, parts, state, ctypes.byref(writer)),
                          "writing the similarity")
            try:
                statuses = run(lambda part: library.tarvik_matrix_writer_write(writer, pointer, part, env),
                               range(parts))
            finally:
                library.tarvik_matrix_writer_free(writer)
            _native.check(_native.first_failure(statuses), "writing the similarity")
    return out if out is not None else result


def sparse_similarity(adjacency, *, rows=None, top_k=None, min_value=None, workers=1):
    """Rows of the shared-neighbour similarity as a scipy.sparse.csr_matrix.

    adjacency as for similarity(). rows=(r0, r1) gives rows r0 .. r1 - 1
    (shape (r1 - r0, n)); None gives all. The result holds exactly the
    off-diagonal pairs that share a neighbour, each value bit for bit the
    dense one, columns sorted and no zero stored; then
      min_value: keep only values >= min_value (NaN is a ValueError);
      top_k: of those, the top_k largest of each row, the lower column first
        among equal values (0 gives empty rows).
    Indices and offsets are int32 where n and the number of entries allow,
    else int64. A SciPy sparse array (csr_array, coo_array, ...) gives a
    csr_array; a sparse matrix or a numpy array a csr_matrix. workers as for similarity(): the rows are split into blocks
    of about equal counting work, queried in parallel.

    ValueError (negative, reversed or too large rows, a NaN min_value, a
    negative top_k, bad CSR), TypeError or OverflowError for bad arguments,
    MemoryError when memory cannot be had.
    """
    sparse = scipy_sparse()
    as_array = is_sparse_array(adjacency)
    result = _sparse_rows(adjacency, rows, top_k, min_value, workers)
    if as_array:
        result = csr_matrix(sparse, result.data, result.indices, result.indptr, result.shape, array=True)
    return result


def _sparse_rows(adjacency, rows, top_k, min_value, workers):
    count = resolve_workers(workers)
    k = check_top_k(top_k)
    threshold = check_min_value(min_value)
    graph_input = read_adjacency(adjacency)
    r0, r1 = check_rows(rows, graph_input.n)
    env = _native.capture_fp_env()
    with thread_pool(count) as run:
        with build_graph(graph_input, count, env, run) as graph:
            del graph_input
            # Several blocks per thread, taken as threads come free, so that a
            # block of hubs does not hold up the rest.
            blocks = graph.pieces(r0, r1, 1 if count == 1 else 4 * count)
            if len(blocks) > 1:
                slotted = rows_into_slots(graph, blocks, k, threshold, env, run)
                if slotted is not None:
                    return slotted
            results = run(lambda i: graph.sparse_rows(*blocks[i], k, threshold, env), range(len(blocks)))
        # The handle is released before the result is assembled.
        return csr_from_native(results, graph.n, run)
