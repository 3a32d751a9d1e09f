"""The shared-neighbour similarity across the processes and machines of a
Dask cluster (Debian: python3-dask and python3-distributed; PyPI:
dask[distributed]).

    from distributed import Client, LocalCluster
    import tarvik, tarvik.dask

    if __name__ == "__main__":          # worker processes are spawned
        with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
            graph = tarvik.dask.scatter_graph(adjacency)        # a copy on each worker
            top = tarvik.dask.sparse_similarity(graph, top_k=15)
            kept = tarvik.dask.sparse_similarity(graph, top_k=15, store="top.zarr")  # not gathered
            for r0, r1, future in tarvik.dask.similarity_blocks(graph, min_value=0.5):
                ...                                             # one block at a time

The graph goes to the workers as pieces, one for each worker, each
scattered to its worker alone; a task receives its worker's piece as an
argument, and each worker process builds its handle once per graph (its
token), on the first task that needs it. Every task is bound to the worker
that holds its piece, so no piece ever moves between workers and the
scheduler's memory manager has no replicas to thin: a repeated query sends
no graph bytes at all. Blocks of rows are balanced by their counting work
(the sum over r in N(p) of |{q : r in N(q)}|) and handed to the workers in
proportion to their threads.

A lost worker costs time, not the result: its piece is scattered again to a
live worker from the copy the client keeps (or read again from the Zarr
group it came from), and its blocks run again there. Where that cannot be
(scatter_graph(..., keep=False), or no worker left for a minute), the call
fails with a message that names what was lost.

The caller's floating-point environment is captured when a function is
called and put in place for every task, so the bits are those of
tarvik.sparse_similarity on one machine, for every block size, number of
workers and lost worker.
"""

from __future__ import annotations

import contextlib
import os
import threading
import uuid
import weakref
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _native, _reorder, _zarr
from ._adjacency import (INT32_MAX, Csr, Dense, check_min_value, check_top_k, index_dtype, read_adjacency,
                         scipy_sparse)
from ._graph import Graph, RowSet, build, build_rows, check_flag, csr_matrix
from ._native import c_double_p
from ._extras import need

# Without them, the error names the extra that installs them.
dask = need("dask", module="tarvik.dask", extra="dask")
distributed = need("distributed", module="tarvik.dask", extra="dask")

__all__ = ["scatter_graph", "ScatteredGraph", "StoredRows", "sparse_similarity", "similarity_blocks", "read_sparse"]

read_sparse = _zarr.read_sparse

# How long a query waits for a worker to come back when the cluster has none
# left, before it fails naming what was lost.
LOST_WORKER_WAIT = 60.0


def _uncompressed(header: dict, frames: list) -> dict:
    """Frames sent as they are: between the processes of one machine lz4 (the
    "auto" choice) took longer than the bytes it saved. Unless a compressor
    is named in the configuration: newer releases default to none (False)
    there, yet compress by "auto" where no setting is passed down."""
    if dask.config.get("distributed.comm.compression") in ("auto", False, None):
        header["compression"] = (False,) * len(frames)
    return header


# ---------------------------------------------------------------------------
# A block of sparse rows on the wire

class Rows:
    """A block's rows as three flat arrays: offsets (rows + 1, from 0),
    column indices and values, each sent as a frame of its own over the
    array's memory, without pickling."""

    __slots__ = ("indptr", "indices", "values", "n")

    def __init__(self, indptr: np.ndarray, indices: np.ndarray, values: np.ndarray, n: int):
        self.indptr, self.indices, self.values, self.n = indptr, indices, values, n

    @property
    def rows(self) -> int:
        return self.indptr.size - 1

    @property
    def entries(self) -> int:
        return self.values.size


@distributed.protocol.dask_serialize.register(Rows)
def _serialize_rows(rows: Rows):
    arrays = (rows.indptr, rows.indices, rows.values)
    header = {"n": rows.n, "dtypes": [a.dtype.str for a in arrays]}
    return header, [memoryview(np.ascontiguousarray(a)).cast("B") for a in arrays]


@distributed.protocol.dask_deserialize.register(Rows)
def _deserialize_rows(header, frames) -> Rows:
    indptr, indices, values = (np.frombuffer(f, dtype) for f, dtype in zip(frames, header["dtypes"]))
    return Rows(indptr, indices, values, header["n"])


class SerializedRows(distributed.protocol.Serialized):
    """Rows serialised where they were made, as a task's result: distributed
    sends the frames of a Serialized as they are, uncompressed unless
    distributed.comm.compression names a compressor. The receiver gets the
    Rows."""

    def __init__(self, rows: Rows):
        header, frames = distributed.protocol.serialize(rows, serializers=("dask",), on_error="raise")
        super().__init__(_uncompressed(header, frames), frames)

    def __sizeof__(self) -> int:  # what the worker counts against its memory limit
        return object.__sizeof__(self) + sum(memoryview(f).nbytes for f in self.frames)


# ---------------------------------------------------------------------------
# A worker's piece of a graph

class GraphPiece:
    """What a worker holds of a graph: its CSR arrays (indptr, indices,
    values) or dense matrix, or the path of a Zarr CSR group to read them
    from, with the graph's token, under which each worker process keeps its
    handle. A partition (own: its rows (r0, r1)) holds the rows of a row set
    instead: "rows", their global ids, and their CSR arrays over them, or
    the path to read them from. Sent as the arrays' memory, without
    pickling."""

    __slots__ = ("token", "n", "dense", "arrays", "source", "own", "__weakref__")

    def __init__(self, token: str, n: int, dense: bool, arrays: Dict[str, np.ndarray], source: Optional[str],
                 own: Optional[Tuple[int, int]] = None):
        self.token, self.n, self.dense, self.arrays, self.source = token, n, dense, arrays, source
        self.own = own

    @classmethod
    def of(cls, token: str, adjacency: "Dense | Csr") -> "GraphPiece":
        if isinstance(adjacency, Dense):
            return cls(token, adjacency.n, True, {"matrix": adjacency.matrix}, None)
        arrays = {"indptr": adjacency.indptr, "indices": adjacency.indices}
        if adjacency.values is not None:
            arrays["values"] = adjacency.values
        return cls(token, adjacency.n, False, arrays, None)

    @property
    def nbytes(self) -> int:
        return sum(a.nbytes for a in self.arrays.values())

    def __sizeof__(self) -> int:
        return object.__sizeof__(self) + self.nbytes

    def row_set(self, workers: int, env: _native.FpEnv) -> RowSet:
        """A partition's handle: its rows and their halo, from its arrays or
        read from its Zarr group."""
        if self.source is not None:
            rows, indptr, indices, values = _zarr.read_row_set_rows(self.source, *self.own)
        else:
            parts = {k: (a if a.ctypes.data % a.itemsize == 0 else a.copy()) for k, a in self.arrays.items()}
            rows, indptr, indices, values = (parts["rows"], parts["indptr"], parts["indices"], parts.get("values"))
        return build_rows(self.n, self.own, rows, indptr, indices, values, workers, env)

    def adjacency(self) -> "Dense | Csr":
        if self.source is not None:
            indptr, indices, values = _zarr.read_csr_rows(self.source, 0, self.n)
            return Csr(self.n, indptr, indices, values)
        # An array not aligned for its type (a frame at an odd offset) is copied.
        parts = {k: (a if a.ctypes.data % a.itemsize == 0 else a.copy()) for k, a in self.arrays.items()}
        if self.dense:
            return Dense(parts["matrix"], self.n)
        return Csr(self.n, parts["indptr"], parts["indices"], parts.get("values"))


@distributed.protocol.dask_serialize.register(GraphPiece)
def _serialize_piece(piece: GraphPiece):
    names = list(piece.arrays)
    arrays = [np.ascontiguousarray(piece.arrays[k]) for k in names]
    header = {"token": piece.token, "n": piece.n, "dense": piece.dense, "source": piece.source, "own": piece.own,
              "names": names,
              "dtypes": [a.dtype.str for a in arrays], "shapes": [list(a.shape) for a in arrays]}
    frames = [memoryview(a.reshape(-1)).cast("B") for a in arrays]
    return _uncompressed(header, frames), frames


@distributed.protocol.dask_deserialize.register(GraphPiece)
def _deserialize_piece(header, frames) -> GraphPiece:
    arrays = {name: np.frombuffer(frame, dtype).reshape(shape)
              for name, frame, dtype, shape in zip(header["names"], frames, header["dtypes"], header["shapes"])}
    order = arrays.get("order")
    if order is not None and order.ctypes.data % order.itemsize:  # the engine reads it as int32s
        arrays["order"] = order.copy()
    own = header.get("own")
    return GraphPiece(header["token"], header["n"], header["dense"], arrays, header["source"],
                      None if own is None else (int(own[0]), int(own[1])))


# ---------------------------------------------------------------------------
# On the workers

_builds: Dict[str, int] = {}  # token -> handles built in this process (read by the tests)
_graphs: Dict[str, Dict[str, Any]] = {}  # token -> the graph's handles in this process
_forgotten: set = set()  # tokens of graphs released by their client
_lock = threading.Lock()


def _worker_graph(piece: GraphPiece, env: _native.FpEnv) -> Graph:
    """The handle of a graph in this worker process, built on the first call
    (per floating-point environment) by the engine on as many threads as the
    worker has, and kept until the client releases the graph."""
    token = piece.token
    with _lock:
        entry = _graphs.get(token)
        if entry is None:
            entry = {"lock": threading.Lock(), "graphs": {}}
            if token.split("/")[0] not in _forgotten:  # else built for this task only
                _graphs[token] = entry
    with entry["lock"]:  # the worker's threads wait for one build
        key = _native.fp_env_tuple(env)
        graph = entry["graphs"].get(key)
        if graph is None:
            if piece.own is not None:
                graph = piece.row_set(_worker_threads(), env)
            else:
                graph = build(piece.adjacency(), _worker_threads(), env)
            entry["graphs"][key] = graph
            with _lock:
                _builds[token] = _builds.get(token, 0) + 1
        return graph


def _worker_threads() -> int:
    worker = distributed.get_worker()
    return max(1, int(getattr(getattr(worker, "state", worker), "nthreads", 1)))


def _forget(token: str) -> None:
    """Frees this process's handles of a released graph (once the tasks
    still using one are done)."""
    with _lock:
        _forgotten.add(token)
        for key in [k for k in _graphs if k == token or k.startswith(token + "/")]:
            _forgotten.add(key)
            del _graphs[key]


def _partition(piece, env, blocks: int) -> List[int]:
    return _worker_graph(piece, _native.fp_env_from_tuple(env)).partition(blocks).tolist()


def _native_rows(piece, env, r0: int, r1: int, top_k: int, min_value: Optional[float], edges_only: bool = False):
    """The block's rows from the engine's sparse query, as numpy arrays. The
    worker runs as many block tasks at once as it has threads, each query on
    one of them. In a reordered graph (its piece holds "order", the original
    id of each vertex) top-k ties go to the lower original id, and the
    columns come back as original ids, ascending in each row as the local
    call gives them; the rows stay the reordered graph's."""
    fp_env = _native.fp_env_from_tuple(env)
    graph = _worker_graph(piece, fp_env)
    order = piece.arrays.get("order")
    indptr, indices, values = graph.sparse(r0, r1, top_k, min_value, 1, fp_env, tie_key=order,
                                           edges_only=edges_only)
    if order is not None and indices.size:
        columns = order[indices].astype(indices.dtype, copy=False)
        rows = np.repeat(np.arange(r1 - r0), np.diff(indptr))
        at = np.lexsort((columns, rows))
        indices, values = columns[at], values[at]
    return graph, (indptr, indices, values)


def _sparse_block(piece, env, r0: int, r1: int, top_k: int, min_value: Optional[float], edges_only: bool = False):
    graph, (indptr, indices, values) = _native_rows(piece, env, r0, r1, top_k, min_value, edges_only)
    dtype = index_dtype(graph.n, values.size)
    return csr_matrix(scipy_sparse(), values, indices.astype(dtype, copy=False), indptr.astype(dtype, copy=False),
                      (r1 - r0, graph.n))


def _sparse_rows(piece, env, r0: int, r1: int, top_k: int, min_value: Optional[float],
                 edges_only: bool = False) -> SerializedRows:
    """A block for sparse_similarity() to gather, sent as its arrays."""
    graph, rows = _native_rows(piece, env, r0, r1, top_k, min_value, edges_only)
    return SerializedRows(Rows(*rows, graph.n))


def _stored_rows(piece, env, r0: int, r1: int, top_k: int, min_value: Optional[float], path: str,
                 block: int, edges_only: bool = False) -> int:
    """A block written to its shard of a store where it was computed; its
    entries come back, not its rows."""
    _, rows = _native_rows(piece, env, r0, r1, top_k, min_value, edges_only)
    return _zarr.write_shard(_zarr.store_path(path), block, r0, r1, *rows)


def _dense_block(piece, env, r0: int, r1: int) -> np.ndarray:
    fp_env = _native.fp_env_from_tuple(env)
    graph = _worker_graph(piece, fp_env)
    if isinstance(graph, RowSet):
        # Its sparse rows in place: every other entry is +0.0, as the dense
        # rows have it where no neighbour is shared, and the diagonal.
        indptr, indices, values = graph.sparse(r0, r1, -1, None, 1, fp_env)
        out = np.zeros((r1 - r0, graph.n))
        out[np.repeat(np.arange(r1 - r0), np.diff(indptr)), indices] = values
        return out
    out = np.empty((r1 - r0, graph.n))
    _native.check(graph._library.tarvik_graph_dense_rows(graph.handle, r0, r1, out.ctypes.data_as(c_double_p),
                                                         graph.n, fp_env))
    return out


def _halo(piece, env) -> int:
    """A partition's handle built (or found) here; its halo rows."""
    return _worker_graph(piece, _native.fp_env_from_tuple(env)).halo


def _builds_here() -> Dict[str, int]:
    with _lock:
        return dict(_builds)


# ---------------------------------------------------------------------------
# On the client

def _client(client):
    if client is not None:
        if not isinstance(client, distributed.Client):
            raise TypeError(f"client: expected a distributed.Client, got {type(client).__name__}")
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError("no Dask client: pass client=..., or create a distributed.Client first") from None


def _live_workers(client) -> Dict[str, int]:
    """Address -> threads of every worker the scheduler knows just now."""
    return {address: int(threads) for address, threads in client.nthreads().items()}


def _release(client, held: list, token: str, wait: bool = False) -> None:
    """Releases a graph's pieces and, on every worker, its handles: before
    returning with `wait`, else later, since a garbage collection may run
    this on any thread, the client's own included."""
    for future in held:
        future.release()
    held.clear()
    if client.status not in ("running", "connecting", "newly-created"):
        return
    if wait:
        client.run(_forget, token, on_error="ignore")
    else:
        async def forget():
            with contextlib.suppress(Exception):  # a worker or the client gone meanwhile
                await client.run(_forget, token, on_error="ignore", asynchronous=True)

        client.loop.add_callback(forget)


class _Piece:
    """One piece on the client: the future that holds it, its worker and
    that worker's threads (its share of the blocks), the rows it answers for
    (None: any, it is the whole graph), its halo rows, its bytes, and the
    data to scatter again (None where the client keeps none)."""

    __slots__ = ("future", "worker", "threads", "rows", "halo", "nbytes", "data")

    def __init__(self, data: GraphPiece, rows: Optional[Tuple[int, int]], halo: int):
        self.future, self.worker, self.threads = None, "", 1
        self.rows, self.halo, self.nbytes, self.data = rows, halo, data.nbytes, data


class LostWorkerError(RuntimeError):
    """A worker was lost with data that cannot be had again."""


class ScatteredGraph:
    """A graph already on the workers of a client (scatter_graph()). Give it
    to any function of tarvik.dask in place of an adjacency, so that several
    queries share one scatter. close(), or garbage collection, releases it
    on the cluster."""

    def __init__(self, client, token: str, n: int, pieces: List[_Piece], keep: bool,
                 source: Optional[str] = None, order: Optional[np.ndarray] = None):
        """pieces: one whole graph (rows None), a copy for each worker; or
        the partitions, placed on the workers in turn (sorted by address).
        order: None, or the permutation the pieces were reordered by
        (order[i] the original id of vertex i)."""
        self.client = client
        self.n = n
        self.token = token
        self.source = source
        self.order = order
        self._held: list = []  # every piece's future, for the release
        self._bounds: Dict[int, List[int]] = {}  # blocks -> balanced bounds
        self.lost: List[str] = []  # workers lost with a piece, in order
        self._release = weakref.finalize(self, _release, client, self._held, self.token)
        workers = _live_workers(client)
        if not workers:
            client.wait_for_workers(1)
            workers = _live_workers(client)
        order = sorted(workers.items())
        if pieces[0].rows is None:
            pieces = pieces + [_Piece(pieces[0].data, None, 0) for _ in order[1:]]
        for i, piece in enumerate(pieces):
            piece.worker, piece.threads = order[i % len(order)]
            piece.future = self._scatter(piece.data, piece.worker)
            if not keep and source is None:
                piece.data = None
        self._pieces = pieces

    @property
    def partitioned(self) -> bool:
        return self._pieces[0].rows is not None

    def _scatter(self, piece: GraphPiece, worker: str):
        future = self.client.scatter(piece, workers=[worker], hash=False)
        self._held.append(future)
        return future

    @property
    def futures(self) -> list:
        if not self._release.alive:
            raise ValueError("the scattered graph has been closed")
        return [p.future for p in self._pieces]

    @property
    def nbytes(self) -> int:
        return sum(p.nbytes for p in self._pieces)

    @property
    def partitions(self) -> List[Dict[str, Any]]:
        """Each piece: the rows it answers for ((0, n) for a copy of the whole
        graph), its halo rows (the rows outside them whose neighbours it
        holds: the in-lists of its rows' neighbours), its bytes and its
        worker."""
        self.futures
        return [{"rows": p.rows or (0, self.n), "halo_rows": p.halo, "bytes": p.nbytes, "worker": p.worker}
                for p in self._pieces]

    def _owners(self, count: int) -> List[int]:
        """The piece of each of `count` blocks in order: consecutive runs of
        blocks, as many for each piece as its worker has threads."""
        shares = np.cumsum([p.threads for p in self._pieces])
        return np.searchsorted(shares, (np.arange(count) + 0.5) * shares[-1] / max(count, 1)).tolist()

    def _repair(self) -> List[int]:
        """Scatters again every piece whose worker is gone: to a worker that
        holds no piece of this graph where there is one, else to the one with
        the fewest. Returns the pieces it moved."""
        standing = [f for f in self.futures if f.status == "finished"]  # a lost piece's is cancelled
        held = self.client.who_has(standing) if standing else {}
        live = _live_workers(self.client)
        moved = []
        for i, piece in enumerate(self._pieces):
            if piece.worker in live and piece.future.status == "finished" and held.get(piece.future.key):
                continue
            self.lost.append(piece.worker)
            if piece.data is None:
                rows = "the whole graph" if piece.rows is None else f"rows {piece.rows[0]}-{piece.rows[1]}"
                raise LostWorkerError(
                    f"worker {piece.worker} was lost, and with it its piece of the graph ({rows} of {self.n}, "
                    f"{piece.nbytes:,} bytes, token {self.token}); the client kept no copy "
                    "(scatter_graph(..., keep=False)): scatter the graph again")
            if not live:
                live = self._wait_for_a_worker(piece.worker)
            taken = {p.worker for p in self._pieces}
            free = [w for w in sorted(live) if w not in taken]
            target = free[0] if free else min(sorted(live), key=lambda w: sum(p.worker == w for p in self._pieces))
            with contextlib.suppress(ValueError):
                self._held.remove(piece.future)
            piece.future.release()
            piece.future, piece.worker, piece.threads = self._scatter(piece.data, target), target, live[target]
            moved.append(i)
        return moved

    def _wait_for_a_worker(self, lost: str) -> Dict[str, int]:
        try:
            self.client.wait_for_workers(1, timeout=LOST_WORKER_WAIT)
        except (TimeoutError, distributed.TimeoutError):
            raise LostWorkerError(
                f"worker {lost} was lost with its piece of the graph ({self.n} rows, token {self.token}), "
                f"and no worker joined the cluster within {LOST_WORKER_WAIT:g} s to take it") from None
        return _live_workers(self.client)

    @property
    def meta(self) -> tuple:
        """What identifies the graph: its token and order."""
        self.futures
        return (self.token, self.n)

    def close(self) -> None:
        detached = self._release.detach()
        if detached is not None:
            _, release, args, _ = detached
            release(*args, wait=True)

    def __enter__(self) -> "ScatteredGraph":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        if not self._release.alive:
            state = "closed"
        else:
            state = f"{len(self._pieces)} pieces on the cluster" + (
                f", {len(self.lost)} scattered again after a lost worker" if self.lost else "")
        return f"<tarvik.dask.ScatteredGraph n={self.n} {self.token} {state}>"


def _check_csr(adjacency: Csr) -> None:
    """What the library would refuse on the workers, refused here before
    anything is sent."""
    indptr, n = adjacency.indptr, adjacency.n
    if indptr.size and indptr[0] != 0:
        raise ValueError(f"adjacency: the sparse matrix's indptr starts at {int(indptr[0])}, not 0")
    if indptr.size > 1 and np.any(indptr[1:] < indptr[:-1]):
        raise ValueError("adjacency: the sparse matrix's indptr decreases")
    live = adjacency.indices[:int(indptr[-1]) if indptr.size else 0]
    if live.size and (int(live.min()) < 0 or int(live.max()) >= n):
        raise ValueError(f"adjacency: the sparse matrix: a column index lies outside [0, {n})")


def _row_ranges(indptr: np.ndarray, parts: int) -> List[int]:
    """parts + 1 bounds of consecutive rows with about equal entries and
    rows, none empty."""
    n = indptr.size - 1
    weight = indptr.astype(np.float64) + np.arange(n + 1)
    bounds = np.searchsorted(weight, np.linspace(0, weight[-1], parts + 1)).tolist()
    bounds[0], bounds[-1] = 0, n
    return sorted(set(bounds))


def partition_pieces(token: str, adjacency: Csr, parts: int) -> List[_Piece]:
    """The graph in `parts` row ranges. Each piece holds, with the global
    indices, the rows of every q in {q : r in N(q)} for some r in N(p), p one
    of its rows (its own rows among them: p is in N(p)), as the rows of a
    row set: their ids and CSR arrays over them alone. Its worker's handle
    answers its rows with the whole graph's bits: the counts of p meet only
    the rows that share a neighbour with p, and those keep their degrees.
    Asymmetric graphs alike: the in-lists come from the transpose."""
    sparse = scipy_sparse()
    n, indptr, indices = adjacency.n, adjacency.indptr, adjacency.indices
    lengths = np.diff(indptr)
    entries = int(indptr[-1])
    rows = np.repeat(np.arange(n), lengths)
    keep = np.ones(entries, bool) if adjacency.values is None else adjacency.values[:entries] > 0
    eye = np.arange(n)
    structure = sparse.csr_matrix((np.ones(int(keep.sum()) + n, np.int8),
                                   (np.concatenate([rows[keep], eye]), np.concatenate([indices[:entries][keep], eye]))),
                                  shape=(n, n))
    incoming = structure.T.tocsr()
    pieces = []
    bounds = _row_ranges(indptr, max(1, min(parts, n)))
    for a, b in zip(bounds[:-1], bounds[1:]):
        touched = np.unique(structure[a:b].indices)
        needed = np.unique(incoming[touched].indices)
        sub_indptr = np.zeros(needed.size + 1, np.int64)
        np.cumsum(lengths[needed], out=sub_indptr[1:])
        total = int(sub_indptr[-1])
        at = np.repeat(indptr[needed] - sub_indptr[:-1], lengths[needed]) + np.arange(total)
        arrays = {"rows": needed.astype(np.int32), "indptr": sub_indptr, "indices": np.ascontiguousarray(indices[at])}
        if adjacency.values is not None:
            arrays["values"] = np.ascontiguousarray(adjacency.values[at])
        data = GraphPiece(f"{token}/{len(pieces)}", n, False, arrays, None, (a, b))
        pieces.append(_Piece(data, (a, b), int(needed.size) - (b - a)))
    return pieces


def _check_order(order, n: int) -> np.ndarray:
    expected = f"a permutation of 0 .. {n - 1} (tarvik.reorder() gives one)"
    perm = np.asarray(order)
    if perm.dtype.kind not in "iu" or perm.shape != (n,):
        raise ValueError(f"reorder: expected True or {expected}, got dtype {perm.dtype}, shape {perm.shape}")
    seen = np.zeros(n, bool)
    inside = (perm >= 0) & (perm < n)
    seen[perm[inside]] = True
    if not inside.all() or not seen.all():
        raise ValueError(f"reorder: expected {expected}")
    return perm.astype(np.int32)


def _reordered(graph_input: "Dense | Csr", order: np.ndarray) -> "Dense | Csr":
    """The adjacency with vertex i the original vertex order[i]: a[order][:, order]."""
    if isinstance(graph_input, Dense):
        return Dense(np.ascontiguousarray(graph_input.matrix[np.ix_(order, order)]), graph_input.n)
    n, indptr = graph_input.n, graph_input.indptr
    entries = int(indptr[-1])
    values = np.ones(entries) if graph_input.values is None else graph_input.values[:entries]
    a = scipy_sparse().csr_matrix((values, graph_input.indices[:entries], indptr), shape=(n, n))
    inverse = np.empty(n, np.int64)
    inverse[order] = np.arange(n)
    a = a[order]
    a.indices = inverse[a.indices].astype(a.indices.dtype)  # column j is now vertex inverse[j]
    a.has_sorted_indices = False
    a.sort_indices()
    graph = read_adjacency(a)  # the arrays in the types that a handle is built from
    return graph if graph_input.values is not None else Csr(n, graph.indptr, graph.indices, None)


def scatter_graph(adjacency, *, client=None, keep: bool = True, partitions: Optional[int] = None,
                  reorder=False) -> ScatteredGraph:
    """Sends an adjacency (as tarvik.similarity takes it) to every worker of
    the client (None: distributed.get_client()), one piece each, and returns
    it as a ScatteredGraph. The arrays are checked here, before anything is
    sent.

    partitions: None, each worker a copy of the whole graph; or P >= 1, the
    rows in P ranges of about equal entries, each piece holding only what
    its rows need (partition_pieces()), the pieces placed on the workers in
    turn; each block is then answered by its rows' piece. A dense adjacency
    is taken as the CSR of its nonzero entries for this.

    adjacency may also be the path (str or os.PathLike) of a Zarr group
    holding a CSR adjacency (arrays indptr and indices, optionally data;
    attribute "shape" optional): the workers then read it themselves, and
    check it, chunk by chunk, before this returns; a bad chunk is named in
    the ValueError. With partitions, each worker reads only its rows and
    their halo (it scans the group's rows for those whose neighbours meet
    its rows' neighbours), and builds its handle before this returns; the
    client reads no more than a few offsets.

    keep: the client keeps its copy of the arrays, to scatter a lost
    worker's piece again (with keep=False a lost worker fails the query).

    reorder: True, the vertices in tarvik.reorder()'s locality order, with
    which the partitions' halos stay thin; or such a permutation itself
    (order[i] the original id of vertex i). The workers hold the reordered
    graph, and sparse_similarity() gives the original graph's result, bit
    for bit: top-k ties go to the lower original id, and the rows and
    columns are the original vertices. The graph's `order` keeps it.
    """
    client = _client(client)
    if partitions is not None and (isinstance(partitions, (bool, np.bool_))
                                   or not isinstance(partitions, (int, np.integer)) or partitions < 1):
        raise ValueError(f"partitions: expected None or an integer >= 1, got {partitions!r}")
    token = uuid.uuid4().hex
    if isinstance(adjacency, (str, os.PathLike)):
        if reorder is not False:
            raise ValueError("reorder: a Zarr CSR group is read as it is stored; reorder it before writing it")
        path = os.fspath(adjacency)
        n = _check_zarr_csr(client, path)
        if partitions is None:
            piece = _Piece(GraphPiece(token, n, False, {}, path), None, 0)
            return ScatteredGraph(client, token, n, [piece], keep, source=path)
        bounds = _zarr.balanced_row_bounds(path, max(1, min(int(partitions), n)))
        pieces = [_Piece(GraphPiece(f"{token}/{i}", n, False, {}, path, (a, b)), (a, b), 0)
                  for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:]))]
        graph = ScatteredGraph(client, token, n, pieces, keep, source=path)
        # Each worker reads its rows and their halo now, so that a bad group
        # fails here and the first query finds the handles built.
        env = _native.fp_env_tuple(_native.capture_fp_env())
        halos: Dict[int, int] = {}
        _drive(graph, [(env,)] * len(pieces), _halo, halos.__setitem__, list(range(len(pieces))))
        for i, piece in enumerate(graph._pieces):
            piece.halo = halos[i]
        return graph
    graph_input = read_adjacency(adjacency)
    if isinstance(graph_input, Csr):
        _check_csr(graph_input)
        values = graph_input.values
        if values is not None and bool(np.all(values[:int(graph_input.indptr[-1])] > 0)):
            # Every stored entry a neighbour: the values need not travel.
            graph_input = Csr(graph_input.n, graph_input.indptr, graph_input.indices, None)
    order = None
    if reorder is True:
        order = _check_order(_reorder.reorder(adjacency), graph_input.n)
    elif reorder is not False and reorder is not None:
        order = _check_order(reorder, graph_input.n)
    if order is not None:
        graph_input = _reordered(graph_input, order)
    if partitions is None:
        pieces = [_Piece(GraphPiece.of(token, graph_input), None, 0)]
    else:
        if isinstance(graph_input, Dense):
            graph_input = read_adjacency(scipy_sparse().csr_matrix(graph_input.matrix))
        pieces = partition_pieces(token, graph_input, int(partitions))
    if order is not None:
        for piece in pieces:  # one key array for all: each piece is sent on its own
            piece.data.arrays["order"] = order
            piece.nbytes = piece.data.nbytes
    return ScatteredGraph(client, token, graph_input.n, pieces, keep, order=order)


def _check_zarr_chunks(path: str, name: str, chunks: List[int]):
    return _zarr.check_csr_chunks(path, name, chunks)


def _check_zarr_csr(client, path: str) -> int:
    """The order of a Zarr CSR group, after the workers have read and checked
    every chunk of it; ValueError naming the first bad chunk."""
    group, n, has_data = _zarr.open_csr_group(path)
    names = ["indptr", "indices"] + (["data"] if has_data else [])
    entries = int(group["indptr"][n]) if n >= 0 else 0
    if entries > int(group["indices"].shape[0]) or (has_data and entries > int(group["data"].shape[0])):
        raise ValueError(f"{path}: indptr ends at {entries}, past the stored indices or data")
    threads = max(1, sum(_live_workers(client).values()))
    tasks = []
    for name in names:
        count = len(_zarr.chunk_spans(group[name]))
        for part in np.array_split(np.arange(count), min(count, 4 * threads)):
            tasks.append(client.submit(_check_zarr_chunks, path, name, part.tolist(), pure=False))
    faults = [fault for fault in client.gather(tasks) if fault is not None]
    if faults:
        raise ValueError(faults[0])
    return n


class _Blocks(list):
    """similarity_blocks()'s list, which keeps a graph it scattered itself
    alive while its blocks are wanted."""

    graph: Optional[ScatteredGraph] = None


def _rows_per_block(value: object) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"rows_per_block: expected None or an integer >= 1, got {value!r}")
    return int(value)


_BLOCKS_PER_THREAD = 4

# A job lost with its worker more often than this fails the call.
_MOST_ATTEMPTS = 5

# Called as _progress(stage, done, total, futures) by _drive() after it has
# submitted the jobs ("submitted") and before it gathers a batch of results
# ("gathering", those futures): the tests kill workers there.
_progress: Optional[Callable[[str, int, int, list], None]] = None


def _drive(graph: ScatteredGraph, jobs: Sequence[tuple], task: Callable, consume: Callable[[int, Any], None],
           owners: Optional[List[int]] = None) -> None:
    """Runs task(piece, *jobs[i]) for every job on the worker of its piece,
    bound to that worker, and hands each result to consume(i, result) on this
    thread as it comes (in any order). A job whose piece or result was lost
    with its worker runs again once the piece is back on a live worker."""
    client = graph.client
    owners = owners if owners is not None else graph._owners(len(jobs))
    direct = _direct(client)
    pending: Dict[str, Tuple[int, Any, str]] = {}  # task key -> (job, future, piece key)
    attempts: Dict[int, int] = {}  # job -> times run again

    def submit(i: int) -> None:
        piece = graph._pieces[owners[i]]
        key = f"tarvik-{task.__name__.strip('_')}-{graph.token[:8]}-{i}-{uuid.uuid4().hex[:8]}"
        future = client.submit(task, piece.future, *jobs[i], key=key, workers=[piece.worker], pure=False)
        pending[key] = (i, future, piece.future.key)

    def resubmit(lost: List[int]) -> None:
        graph._repair()
        current = {p.future.key for p in graph._pieces}
        for key, (i, future, piece_key) in list(pending.items()):
            if piece_key not in current:  # bound to a piece that is gone
                future.release()
                del pending[key]
                lost.append(i)
        for i in sorted(set(lost)):
            attempts[i] = attempts.get(i, 0) + 1
            if attempts[i] > _MOST_ATTEMPTS:
                raise LostWorkerError(f"job {i} of {len(jobs)} ({task.__name__.strip('_')}) was lost with its "
                                      f"worker {attempts[i]} times (workers lost: {', '.join(graph.lost) or 'none'})")
            submit(i)

    try:
        graph._repair()
        for i in range(len(jobs)):
            submit(i)
        if _progress is not None:
            _progress("submitted", 0, len(jobs), [])
        gather_faults = consumed = 0
        while pending:
            futures = [f for _, f, _ in pending.values()]
            try:
                done = distributed.wait(futures, timeout=1.0, return_when="FIRST_COMPLETED").done
            except (TimeoutError, distributed.TimeoutError):
                live = _live_workers(client)
                if not live or any(p.worker not in live for p in graph._pieces):
                    resubmit([])
                continue
            except BaseException as error:  # distributed 2022.12 raises for a cancelled future
                if isinstance(error, (KeyboardInterrupt, SystemExit)):
                    raise
                done = [f for f in futures if f.done()]
                if not done:
                    raise
            finished = [f for f in done if f.status == "finished"]
            for f in done:
                if f.status == "error":
                    raise f.exception()
            lost = [pending.pop(f.key)[0] for f in done if f.status not in ("finished", "error")]
            if finished:
                if _progress is not None:
                    _progress("gathering", consumed, len(jobs), finished)
                try:
                    results = client.gather(finished, direct=direct)
                except BaseException as error:
                    if isinstance(error, (KeyboardInterrupt, SystemExit)):
                        raise
                    for f in finished:
                        if f.status == "error":
                            raise f.exception() from None
                    if all(f.status == "finished" for f in finished):
                        gather_faults += 1
                        if gather_faults > 3:
                            raise
                    lost += [pending.pop(f.key)[0] for f in finished if f.status != "finished"]
                    results = None
                if results is not None:
                    for f, result in zip(finished, results):
                        i, _, _ = pending.pop(f.key)
                        f.release()
                        consume(i, result)
                        consumed += 1
            if lost:
                resubmit(lost)
    except BaseException:
        with contextlib.suppress(Exception):  # one call: a round trip per future took minutes
            client.cancel([future for _, future, _ in pending.values()])
        raise


def _bounds(graph: ScatteredGraph, rows_per_block: Optional[int], env) -> List[int]:
    n = graph.n
    if rows_per_block is not None:
        return list(range(0, n, rows_per_block)) + [n] if n else [0, 0]
    threads = sum(p.threads for p in graph._pieces) or 1
    blocks = max(1, min(_BLOCKS_PER_THREAD * threads, n))
    # One worker computes the balanced bounds from its handle; the graph
    # keeps them for the next query with as many blocks.
    bounds = graph._bounds.get(blocks)
    if bounds is None:
        got = {}
        _drive(graph, [(env, blocks)], _partition, got.__setitem__, owners=[0])
        bounds = graph._bounds[blocks] = got[0]
    return bounds


def _prepare(graph, client, dense, rows_per_block, top_k, min_value):
    """The checked arguments, the graph (scattered here when it is not yet)
    and the blocks' bounds."""
    client = _client(client)
    rows_per_block = _rows_per_block(rows_per_block)
    if dense and (top_k is not None or min_value is not None):
        raise ValueError("dense blocks take no top_k or min_value")
    k = check_top_k(top_k)
    threshold = check_min_value(min_value)
    own = None
    if not isinstance(graph, ScatteredGraph):
        graph = own = scatter_graph(graph, client=client)
    graph.futures  # ValueError once the graph is closed
    env = _native.fp_env_tuple(_native.capture_fp_env())
    if graph.partitioned:
        spans, owners = [], []
        for i, piece in enumerate(graph._pieces):
            a, b = piece.rows
            step = rows_per_block or max(1, -(-(b - a) // (_BLOCKS_PER_THREAD * piece.threads)))
            cuts = list(range(a, b, step)) + [b]
            spans += list(zip(cuts[:-1], cuts[1:]))
            owners += [i] * (len(cuts) - 1)
        return client, graph, own, env, k, threshold, spans, owners
    bounds = _bounds(graph, rows_per_block, env)
    spans = [(r0, r1) for r0, r1 in zip(bounds[:-1], bounds[1:]) if r0 < r1 or len(bounds) == 2]
    return client, graph, own, env, k, threshold, spans, graph._owners(len(spans))


def similarity_blocks(graph, *, client=None, dense=False, rows_per_block=None, top_k=None, min_value=None):
    """The similarity's rows in blocks, computed on the cluster and not
    gathered: a list of (r0, r1, future) covering rows 0 .. n in order.
    Each future is a scipy.sparse.csr_matrix of shape (r1 - r0, n), as
    tarvik.sparse_similarity(..., rows=(r0, r1), top_k, min_value) gives it;
    with dense=True the dense rows as a float64 array (no filters then).
    The futures are the caller's to wait for: a block lost with its worker
    is cancelled, not run again (sparse_similarity() runs it again).

    graph: a ScatteredGraph, or an adjacency, then scattered for these
    blocks. rows_per_block: rows in each block; None balances blocks by
    work, four for each thread of the cluster.
    """
    client, graph, own, env, k, threshold, spans, owners = _prepare(graph, client, dense, rows_per_block, top_k,
                                                                     min_value)
    if graph.order is not None:
        if own is not None:
            own.close()
        raise ValueError("similarity_blocks: the graph was reordered (scatter_graph(..., reorder=...)), and its "
                         "blocks would be rows of the reordered graph; use sparse_similarity(), which maps them back")
    blocks = _Blocks()
    blocks.graph = own
    graph._repair()
    for (r0, r1), owner in zip(spans, owners):
        piece = graph._pieces[owner]
        args = (env, r0, r1) if dense else (env, r0, r1, k, threshold)
        future = client.submit(_dense_block if dense else _sparse_block, piece.future, *args,
                               workers=[piece.worker], pure=False)
        blocks.append((r0, r1, future))
    return blocks


def _direct(client) -> bool:
    """Whether the client fetches results from the workers themselves rather
    than through the scheduler: as the client was told (direct_to_workers),
    else when every worker listens on this machine's loopback, which the
    client can reach; a client that cannot reach the workers is never made
    to try."""
    if client.direct_to_workers is not None:
        return bool(client.direct_to_workers)
    hosts = [distributed.comm.get_address_host(w) for w in client.nthreads()]
    return bool(hosts) and all(h == "localhost" or h == "::1" or h.startswith("127.") for h in hosts)


class _RowStack:
    """Blocks of consecutive rows put together into one csr_matrix as they
    arrive, each copied in as soon as the blocks before it are in. With
    `most`, a bound on the entries (top_k gives one), the arrays are taken
    before the first block comes and cut to the entries at the end (untouched
    memory costs nothing); without, the blocks are kept and stacked at the
    end. Offsets and indices are int32 where n and the entries allow, else
    int64, as the local call gives them."""

    def __init__(self, n: int, rows: int, most: Optional[int]):
        self.n, self.rows = n, rows
        self.waiting: Dict[int, Rows] = {}
        self.kept: List[Rows] = []
        self.next, self.row, self.entry = 0, 0, 0
        self.indptr = None
        if most is not None and max(n, most) <= INT32_MAX:
            self.indptr = np.empty(rows + 1, dtype=np.int32)
            self.indices = np.empty(most, dtype=np.int32)
            self.values = np.empty(most)

    def add(self, i: int, part: Rows) -> None:
        self.waiting[i] = part
        while self.next in self.waiting:
            part = self.waiting.pop(self.next)
            self.next += 1
            if self.indptr is None:
                self.kept.append(part)
                continue
            row, entry, rows, entries = self.row, self.entry, part.rows, part.entries
            self.indptr[row:row + rows] = part.indptr[:-1] + entry
            self.indices[entry:entry + entries] = part.indices
            self.values[entry:entry + entries] = part.values
            self.row, self.entry = row + rows, entry + entries

    def result(self):
        if self.indptr is None:
            return stack_rows(self.kept, self.n)
        self.indptr[self.row] = self.entry
        # No view of them exists: cut in place (realloc, no copy).
        self.indices.resize(self.entry, refcheck=False)
        self.values.resize(self.entry, refcheck=False)
        return csr_matrix(scipy_sparse(), self.values, self.indices, self.indptr, (self.rows, self.n))


def stack_rows(parts: List[Rows], n: int):
    """Blocks of consecutive rows stacked into one csr_matrix over the
    arrays made here: int32 indices and offsets where n and the entries
    allow, else int64."""
    sparse = scipy_sparse()
    rows = sum(p.rows for p in parts)
    total = sum(p.entries for p in parts)
    index_dtype = np.int32 if max(n, total) <= INT32_MAX else np.int64
    indptr = np.empty(rows + 1, dtype=index_dtype)
    indices = np.empty(total, dtype=index_dtype)
    values = np.empty(total)
    row, entry = 0, 0
    for p in parts:
        indptr[row:row + p.rows] = p.indptr[:-1] + entry
        indices[entry:entry + p.entries] = p.indices
        values[entry:entry + p.entries] = p.values
        row += p.rows
        entry += p.entries
    indptr[rows] = total
    return csr_matrix(sparse, values, indices, indptr, (rows, n))


class StoredRows:
    """What sparse_similarity(..., store=PATH) wrote: the store's path, its
    shape and its blocks as (r0, r1, entries). read() gathers it to this
    process as one csr_matrix; tarvik.read_sparse(path) does the same from
    anywhere."""

    def __init__(self, path: str, shape: Tuple[int, int], blocks: List[Tuple[int, int, int]]):
        self.path, self.shape, self.blocks = path, shape, blocks

    @property
    def entries(self) -> int:
        return sum(e for _, _, e in self.blocks)

    def read(self, *, blocks: bool = False):
        return _zarr.read_sparse(self.path, blocks=blocks)

    def __repr__(self) -> str:
        return (f"<tarvik.dask.StoredRows {self.path}: {self.shape[0]} x {self.shape[1]}, "
                f"{len(self.blocks)} blocks, {self.entries:,} entries>")


def _original_rows(result, order: np.ndarray):
    """A result whose row i is vertex order[i] with its rows put back in the
    original order (row p is vertex p), the arrays' dtypes kept."""
    n = order.size
    inverse = np.empty(n, np.int64)
    inverse[order] = np.arange(n)
    starts, lengths = result.indptr[:-1][inverse], np.diff(result.indptr)[inverse]
    indptr = np.zeros(n + 1, result.indptr.dtype)
    np.cumsum(lengths, out=indptr[1:])
    at = np.repeat(starts.astype(np.int64) - indptr[:-1], lengths) + np.arange(int(indptr[-1]))
    return csr_matrix(scipy_sparse(), result.data[at], result.indices[at], indptr, result.shape)


def sparse_similarity(adjacency, *, client=None, rows_per_block=None, top_k=None, min_value=None, store=None,
                      edges_only=False, symmetric=False):
    """tarvik.sparse_similarity(adjacency, top_k=..., min_value=...) computed
    in blocks on the cluster: the same csr_matrix, bit for bit, for every
    block size and number of workers, gathered to this process; or, with
    `store`, written by the workers to a Zarr group there and not gathered.

    adjacency: as tarvik.sparse_similarity takes it, a ScatteredGraph, or
    the path of a Zarr CSR group (see scatter_graph()).
    client: a distributed.Client; None means distributed.get_client(), and
    with no client at all it is a ValueError. rows_per_block: rows in each
    block; None balances the blocks by counting work.
    store: a folder (of a file system that every worker reaches) that does
    not exist or is empty: the rows go there as a Zarr group (format 2), one
    CSR shard per block (docs/dask.md), each written whole or not at all,
    and a StoredRows naming the path and the blocks is returned;
    tarvik.read_sparse(store) reads it back.
    edges_only=True: only the graph's own edges, as in tarvik.sparse_similarity.
    symmetric=True is refused: it needs the whole graph's rows in one call
    (tarvik.sparse_similarity(..., symmetric=True)).
    A graph scattered with reorder= gives the original graph's bits, its rows
    put back in the original order on this process (not with store=).
    """
    if symmetric is not False:
        raise ValueError("symmetric=True needs the whole graph's rows in one call, which blocks on a cluster are "
                         "not: use tarvik.sparse_similarity(adjacency, top_k=..., symmetric=True)")
    edges_only = check_flag(edges_only, "edges_only")
    client = _client(client)
    path = None if store is None else _zarr.store_path(store)
    client, graph, own, env, k, threshold, spans, owners = _prepare(adjacency, client, False, rows_per_block,
                                                                     top_k, min_value)
    try:
        n = graph.n
        if path is not None:
            if graph.order is not None:
                raise ValueError("store: the graph was reordered (scatter_graph(..., reorder=...)), and its shards "
                                 "would hold the reordered rows; gather the result, or store the original graph's")
            _zarr.create_store(path, n, (0, n), spans, top_k, threshold)
            entries: Dict[int, int] = {}
            jobs = [(env, r0, r1, k, threshold, str(path), i, edges_only) for i, (r0, r1) in enumerate(spans)]
            _drive(graph, jobs, _stored_rows, entries.__setitem__, owners)
            return StoredRows(str(path), (n, n), [(r0, r1, entries[i]) for i, (r0, r1) in enumerate(spans)])
        rows = sum(r1 - r0 for r0, r1 in spans)
        most = None if top_k is None else rows * min(k, max(n - 1, 0))
        stack = _RowStack(n, rows, most)
        _drive(graph, [(env, r0, r1, k, threshold, edges_only) for r0, r1 in spans], _sparse_rows, stack.add, owners)
        result = stack.result()
        return result if graph.order is None else _original_rows(result, graph.order)
    finally:
        if own is not None:
            own.close()
