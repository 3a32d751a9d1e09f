"""The shared-neighbour similarity across the processes and machines of a
Dask cluster (Debian: python3-dask and python3-distributed).

    from distributed import Client, LocalCluster
    import tarvik, tarvik.dask

    if __name__ == "__main__":          # worker processes are spawned
        with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
            graph = tarvik.dask.scatter_graph(adjacency)        # sent once to each worker
            top = tarvik.dask.sparse_similarity(graph, top_k=15)
            for r0, r1, future in tarvik.dask.similarity_blocks(graph, min_value=0.5):
                ...                                             # one block at a time

The graph travels once to every worker (a broadcast scatter of its CSR or
dense arrays), and every worker process builds its handle once, on the
first task that needs it, not once per task; it keeps it until the scatter
is released. Blocks of rows are balanced
by their counting work (the sum over r in N(p) of |{q : r in N(q)}|), so
that hubs do not leave one worker running alone. The caller's
floating-point environment is captured when a function is called and put in
place for every task, so the bits are those of tarvik.sparse_similarity on
one machine, for every block size and number of workers.
"""

from __future__ import annotations

import contextlib
import pickle
import threading
import uuid
import weakref
from typing import Any, Dict, List, Optional, Tuple

import dask
import distributed
import numpy as np

from . import _native
from ._adjacency import INT32_MAX, Csr, Dense, check_min_value, check_top_k, read_adjacency, scipy_sparse
from ._graph import Graph, build_graph, csr_from_native, csr_matrix, thread_pool

__all__ = ["scatter_graph", "ScatteredGraph", "sparse_similarity", "similarity_blocks"]


def _serial(f, items):
    return [f(i) for i in items]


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
    sends the frames of a Serialized as they are. Unless
    distributed.comm.compression names a compressor, they are not
    compressed: between the processes of one machine lz4 (the "auto"
    choice) took longer than the bytes it saved. The receiver gets the
    Rows."""

    def __init__(self, rows: Rows):
        header, frames = distributed.protocol.serialize(rows, serializers=("dask",), on_error="raise")
        if dask.config.get("distributed.comm.compression") == "auto":
            header["compression"] = (False,) * len(frames)
        super().__init__(header, frames)

    def __sizeof__(self) -> int:  # what the worker counts against its memory limit
        return object.__sizeof__(self) + sum(f.nbytes for f in self.frames)


class ArrayFrames(distributed.protocol.Serialized):
    """A scattered array as the workers keep it: serialised, so that it moves
    from process to process (the client's scatter, replicas between workers)
    as its memory, without lz4 under the "auto" compression as for Rows."""

    def __init__(self, sub_header: dict, frames: list):
        header = {"sub-header": sub_header, "type": "tarvik.dask.ArrayFrames",
                  "type-serialized": _ARRAY_FRAMES_TYPE, "serializer": "dask"}
        if dask.config.get("distributed.comm.compression") == "auto":
            header["compression"] = (False,) * len(frames)
        super().__init__(header, frames)

    @classmethod
    def of(cls, array: np.ndarray) -> "ArrayFrames":
        if not (array.flags.c_contiguous or array.flags.f_contiguous):
            array = np.ascontiguousarray(array)
        order = "C" if array.flags.c_contiguous else "F"
        return cls({"dtype": array.dtype.str, "shape": list(array.shape), "order": order},
                   [memoryview(array.ravel(order="K")).cast("B")])

    def array(self) -> np.ndarray:
        sub = self.header["sub-header"]
        flat = np.frombuffer(self.frames[0], sub["dtype"])
        return flat.reshape(sub["shape"], order=sub["order"])

    def __sizeof__(self) -> int:
        return object.__sizeof__(self) + sum(memoryview(f).nbytes for f in self.frames)


_ARRAY_FRAMES_TYPE = pickle.dumps(ArrayFrames)


@distributed.protocol.dask_deserialize.register(ArrayFrames)
def _deserialize_array_frames(sub_header, frames) -> ArrayFrames:
    return ArrayFrames(sub_header, list(frames))


# ---------------------------------------------------------------------------
# On the workers

_builds: Dict[str, int] = {}  # token -> handles built in this process (read by the tests)
_graphs: Dict[str, Dict[str, Any]] = {}  # token -> the graph's handles in this process
_forgotten: set = set()  # tokens of graphs released by their client
_lock = threading.Lock()


def _graph_arrays(keys: Tuple[str, ...]) -> List[np.ndarray]:
    """The scattered arrays, from this worker's memory or, where the cluster
    kept no copy here, from another worker's."""
    client = distributed.get_client()

    def check_held():
        held = client.sync(client.scheduler.who_has, keys=list(keys))
        if not all(held.get(key) for key in keys):
            # A task that outlived its graph: its client let go of the arrays.
            raise ValueError("the scattered graph has been released")

    check_held()
    futures = [distributed.Future(key, client) for key in keys]
    while True:  # a future of a key let go of meanwhile would never be done
        try:
            distributed.wait(futures, timeout=1)
            break
        except distributed.TimeoutError:
            check_held()
    return [part.array() for part in client.gather(futures)]


def _worker_graph(meta: Tuple[str, int, bool, Tuple[str, ...], Tuple[str, ...]], env: _native.FpEnv) -> Graph:
    """The handle of a scattered graph in this worker process, built on the
    first call (per floating-point environment) by as many threads as the
    worker has, and kept until the client releases the graph. The tasks do
    not depend on the scattered arrays: the scheduler's memory manager drops
    replicas that no task waits for (a broadcast's included), and a worker
    that has its handle needs them no more."""
    token, n, dense, fields, keys = meta
    with _lock:
        entry = _graphs.get(token)
        if entry is None:
            entry = {"lock": threading.Lock(), "graphs": {}}
            if token not in _forgotten:  # else built for this task only
                _graphs[token] = entry
    with entry["lock"]:  # the worker's threads wait for one build
        key = _native.fp_env_tuple(env)
        graph = entry["graphs"].get(key)
        if graph is None:
            # An array not aligned for its type is copied.
            arrays = (a if a.ctypes.data % a.itemsize == 0 else a.copy() for a in _graph_arrays(keys))
            parts = dict(zip(fields, arrays))
            adjacency = (Dense(parts["matrix"], n) if dense
                         else Csr(n, parts["indptr"], parts["indices"], parts.get("values")))
            threads = _worker_threads()
            with thread_pool(threads) as run:
                graph = entry["graphs"][key] = build_graph(adjacency, threads, env, run)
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
        _graphs.pop(token, None)


def _partition(meta, env, blocks: int) -> List[int]:
    return _worker_graph(meta, _native.fp_env_from_tuple(env)).partition(blocks).tolist()


def _sparse_block(meta, env, r0: int, r1: int, top_k: int, min_value: Optional[float]):
    fp_env = _native.fp_env_from_tuple(env)
    graph = _worker_graph(meta, fp_env)
    return csr_from_native([graph.sparse_rows(r0, r1, top_k, min_value, fp_env)], graph.n, _serial)


def _sparse_rows(meta, env, r0: int, r1: int, top_k: int, min_value: Optional[float]) -> SerializedRows:
    """A block for sparse_similarity() to gather: the library's own arrays,
    not copied."""
    fp_env = _native.fp_env_from_tuple(env)
    graph = _worker_graph(meta, fp_env)
    return SerializedRows(Rows(*graph.sparse_rows(r0, r1, top_k, min_value, fp_env).arrays(), graph.n))


def _dense_block(meta, env, r0: int, r1: int) -> np.ndarray:
    fp_env = _native.fp_env_from_tuple(env)
    return _worker_graph(meta, fp_env).dense_rows(r0, r1, fp_env)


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


def _release(client, futures: list, token: str, wait: bool = False) -> None:
    """Releases a scattered graph's arrays and, on every worker, its handles:
    before returning with `wait`, else later, since a garbage collection may
    run this on any thread, the client's own included."""
    for future in futures:
        future.release()
    if client.status not in ("running", "connecting", "newly-created"):
        return
    if wait:
        client.run(_forget, token, on_error="ignore")
    else:
        async def forget():
            with contextlib.suppress(Exception):  # a worker or the client gone meanwhile
                await client.run(_forget, token, on_error="ignore", asynchronous=True)

        client.loop.add_callback(forget)


class ScatteredGraph:
    """A graph already on every worker of a client (scatter_graph()). Give it
    to any function of tarvik.dask in place of an adjacency, so that several
    queries share one broadcast. close(), or garbage collection, releases
    it on the cluster."""

    def __init__(self, client, adjacency: "Dense | Csr"):
        self.client = client
        self.n = adjacency.n
        self.token = uuid.uuid4().hex
        if isinstance(adjacency, Dense):
            fields, arrays = ("matrix",), [adjacency.matrix]
        else:
            fields = ("indptr", "indices") + (("values",) if adjacency.values is not None else ())
            arrays = [getattr(adjacency, field) for field in fields]
        # Each array a broadcast of its own: as one object of a few hundred
        # MB, distributed 2022.12 took minutes to move it to four workers.
        self._futures = [client.scatter(ArrayFrames.of(array), broadcast=True, hash=False) for array in arrays]
        self._meta = (self.token, self.n, isinstance(adjacency, Dense), fields,
                      tuple(future.key for future in self._futures))
        self._release = weakref.finalize(self, _release, client, self._futures, self.token)
        self._partitions: Dict[int, List[int]] = {}  # blocks -> balanced bounds

    @property
    def futures(self) -> list:
        if not self._release.alive:
            raise ValueError("the scattered graph has been closed")
        return self._futures

    @property
    def meta(self) -> tuple:
        """What a task needs to find the graph on its worker."""
        self.futures
        return self._meta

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
        state = "on the cluster" if self._release.alive else "closed"
        return f"<tarvik.dask.ScatteredGraph n={self.n} {self.token} {state}>"


def scatter_graph(adjacency, *, client=None) -> ScatteredGraph:
    """Sends an adjacency (as tarvik.similarity takes it) to every worker of
    the client (None: distributed.get_client()) once, and returns it as a
    ScatteredGraph. The arrays are checked here, before anything is sent."""
    client = _client(client)
    return ScatteredGraph(client, read_adjacency(adjacency))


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


def _bounds(graph: ScatteredGraph, client, rows_per_block: Optional[int], env) -> List[int]:
    n = graph.n
    if rows_per_block is not None:
        return list(range(0, n, rows_per_block)) + [n] if n else [0, 0]
    threads = sum(client.nthreads().values()) or 1
    blocks = max(1, min(_BLOCKS_PER_THREAD * threads, n))
    # One worker computes the balanced bounds from its handle, which its
    # block tasks then use as they are; the graph keeps them for the next
    # query with as many blocks.
    bounds = graph._partitions.get(blocks)
    if bounds is None:
        bounds = graph._partitions[blocks] = client.submit(_partition, graph.meta, env, blocks, pure=False).result()
    return bounds


_BLOCKS_PER_THREAD = 4


def similarity_blocks(graph, *, client=None, dense=False, rows_per_block=None, top_k=None, min_value=None):
    """The similarity's rows in blocks, computed on the cluster and not
    gathered: a list of (r0, r1, future) covering rows 0 .. n in order.
    Each future is a scipy.sparse.csr_matrix of shape (r1 - r0, n), as
    tarvik.sparse_similarity(..., rows=(r0, r1), top_k, min_value) gives it;
    with dense=True the dense rows as a float64 array (no filters then).

    graph: a ScatteredGraph, or an adjacency, then scattered for these
    blocks. rows_per_block: rows in each block; None balances blocks by
    work, four for each thread of the cluster.
    """
    return _submit_blocks(graph, client, dense, rows_per_block, top_k, min_value, _sparse_block)


def _submit_blocks(graph, client, dense, rows_per_block, top_k, min_value, sparse_task) -> _Blocks:
    client = _client(client)
    rows_per_block = _rows_per_block(rows_per_block)
    if dense and (top_k is not None or min_value is not None):
        raise ValueError("dense blocks take no top_k or min_value")
    k = check_top_k(top_k)
    threshold = check_min_value(min_value)
    blocks = _Blocks()
    if not isinstance(graph, ScatteredGraph):
        graph = blocks.graph = scatter_graph(graph, client=client)
    meta = graph.meta  # ValueError once the graph is closed
    env = _native.fp_env_tuple(_native.capture_fp_env())
    bounds = _bounds(graph, client, rows_per_block, env)
    for r0, r1 in zip(bounds[:-1], bounds[1:]):
        if r0 == r1 and len(bounds) > 2:
            continue
        if dense:
            future = client.submit(_dense_block, meta, env, r0, r1, pure=False)
        else:
            future = client.submit(sparse_task, meta, env, r0, r1, k, threshold, pure=False)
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
    hosts = [distributed.comm.get_address_host(w) for w in client.scheduler_info().get("workers", {})]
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


def _gather_rows(client, blocks: _Blocks, n: int, top_k: Optional[int]):
    """The blocks' rows as one csr_matrix, each block fetched as soon as it is
    done and copied in while the others are still computed."""
    rows = sum(r1 - r0 for r0, r1, _ in blocks)
    most = None if top_k is None else rows * min(top_k, max(n - 1, 0))
    stack = _RowStack(n, rows, most)
    where = {future.key: i for i, (_, _, future) in enumerate(blocks)}
    direct = _direct(client)
    for batch in distributed.as_completed([future for _, _, future in blocks]).batches():
        for future, part in zip(batch, client.gather(batch, direct=direct)):
            stack.add(where[future.key], part)
    return stack.result()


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


def sparse_similarity(adjacency, *, client=None, rows_per_block=None, top_k=None, min_value=None):
    """tarvik.sparse_similarity(adjacency, top_k=..., min_value=...) computed
    in blocks on the cluster and gathered: the same csr_matrix, bit for bit,
    for every block size and number of workers.

    adjacency: as tarvik.sparse_similarity takes it, or a ScatteredGraph.
    client: a distributed.Client; None means distributed.get_client(), and
    with no client at all it is a ValueError. rows_per_block: rows in each
    block; None balances the blocks by counting work.
    """
    client = _client(client)
    blocks = _submit_blocks(adjacency, client, False, rows_per_block, top_k, min_value, _sparse_rows)
    n = adjacency.n if isinstance(adjacency, ScatteredGraph) else blocks.graph.n
    try:
        return _gather_rows(client, blocks, n, top_k)
    finally:
        if blocks.graph is not None:
            blocks.graph.close()
