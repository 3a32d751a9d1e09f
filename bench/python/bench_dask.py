"""tarvik.dask.sparse_similarity(top_k=15) on the kNN graph (n = 1,000,000,
k = 15, symmetrised), on a LocalCluster of 4 single-threaded worker
processes against one of 1, the graph already scattered (the scatter is
timed apart). Each time is the least of `--runs`, gathered result included.

    /usr/bin/python3 bench/python/bench_dask.py [--runs 3] [--workers 4] [--phases]
    /usr/bin/python3 bench/python/bench_dask.py --halo 4
    /usr/bin/python3 bench/python/bench_dask.py --store N [--workers 4] [--runs 2] [--single-limit 12GB]

--store N: the kNN ring of N vertices written to a Zarr CSR group first,
run by run of rows (the process never holds it whole), then read in
partitions by the workers themselves (scatter_graph(PATH, partitions=W):
each worker its rows and their halo, its row set built before the call
returns), top-15 written by the workers to a Zarr store (store=): on W
workers of memory_limit="4GB", then on one (of --single-limit, since it
holds the whole graph) for the speed-up. Each worker's peak is its
high-water mark less its resident size after its imports; the bound is
1.5 x (its rows' and halo's bytes + its share of the result's bytes). 10 x
1,000 rows chosen with seed 0 of each store are checked against the local
call on the whole graph (read from the group once the clusters are gone).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(HERE.parents[1] / "python"))


def measure(adjacency, workers, runs, rows_per_block=None, partitions=None):
    import distributed

    import tarvik.dask

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        started = time.perf_counter()
        graph = tarvik.dask.scatter_graph(adjacency, client=client, partitions=partitions)
        client.who_has(graph.futures)  # every piece has landed
        scatter = time.perf_counter() - started
        # The first query builds each worker's handle: timed apart too.
        started = time.perf_counter()
        tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=adjacency.shape[0] // workers // 8 or 1,
                                      top_k=0)
        first_build = time.perf_counter() - started
        blocks = len(tarvik.dask._prepare(graph, client, False, rows_per_block, 0, None)[6])
        best = float("inf")
        for _ in range(runs):
            started = time.perf_counter()
            result = tarvik.dask.sparse_similarity(graph, client=client, top_k=15, rows_per_block=rows_per_block)
            best = min(best, time.perf_counter() - started)
            del result
        graph.close()
        return scatter, first_build, best, blocks


def timed_rows(*args):
    """tarvik.dask's block task, its span kept on the worker."""
    import distributed

    import tarvik.dask

    started = time.perf_counter()
    rows = tarvik.dask._sparse_rows(*args)
    worker = distributed.get_worker()
    worker.tarvik_spans = getattr(worker, "tarvik_spans", []) + [(started, time.perf_counter())]
    return rows


def phases(adjacency, workers, runs):
    """Where the time of sparse_similarity goes, balanced blocks: the least of
    `runs` of each phase (perf_counter is one clock for all the processes of
    a machine)."""
    import distributed

    import tarvik.dask as td

    n = adjacency.shape[0]
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        graph = td.scatter_graph(adjacency, client=client)
        td.sparse_similarity(graph, client=client, top_k=0)
        best = {}
        for _ in range(runs):
            client.run(lambda dask_worker: setattr(dask_worker, "tarvik_spans", []))
            t0 = time.perf_counter()
            _, _, _, env, k, threshold, spans, owners = td._prepare(graph, client, False, None, 15, None)
            stack = td._RowStack(n, n, n * 15)
            t1 = time.perf_counter()
            td._drive(graph, [(env, r0, r1, k, threshold) for r0, r1 in spans], timed_rows, stack.add, owners)
            t2 = time.perf_counter()
            result = stack.result()
            t3 = time.perf_counter()
            ends = [s for w in client.run(lambda dask_worker: dask_worker.tarvik_spans).values() for s in w]
            got = {"bounds": t1 - t0,
                   "block tasks, first start to last end": max(e for _, e in ends) - min(s for s, _ in ends),
                   "block tasks' compute per worker": sum(e - s for s, e in ends) / workers,
                   "last task end to last block copied in": t2 - max(e for _, e in ends),
                   "result cut to size and wrapped": t3 - t2, "whole call": t3 - t0}
            best = {k: min(v, best.get(k, v)) for k, v in got.items()}
            del result, stack
        graph.close()
        print(f"<!-- {workers} worker processes, {len(ends)} blocks: " +
              "; ".join(f"{k} {v:.3f} s" for k, v in best.items()) + " -->")


def halos(adjacency, parts: int) -> None:
    """Each partition's halo rows as a share of its rows, for the kNN graph
    after a random relabelling of its vertices (seed 0), and after
    tarvik.reorder() of that; no cluster needed (the pieces are what
    scatter_graph would send)."""
    import numpy as np

    import tarvik
    import tarvik.dask as td

    n = adjacency.shape[0]
    relabel = np.random.default_rng(0).permutation(n)
    shuffled = adjacency[relabel][:, relabel].tocsr()
    started = time.perf_counter()
    order = tarvik.reorder(shuffled)
    took = time.perf_counter() - started
    for what, graph in (("relabelled", shuffled), ("relabelled, then reordered", shuffled[order][:, order].tocsr())):
        pieces = td.partition_pieces("bench", td.read_adjacency(graph), parts)
        shares = ", ".join(f"{p.halo / (p.rows[1] - p.rows[0]):.3%}" for p in pieces)
        print(f"<!-- {what}, {parts} partitions: halo rows / rows {shares}; piece bytes "
              f"{', '.join(f'{p.nbytes / 2**20:.0f}' for p in pieces)} MiB"
              f"{f'; reorder() {took:.2f} s' if 'reordered' in what else ''} -->", flush=True)


def _resident() -> int:
    import psutil

    import scipy.sparse  # noqa: F401  (the imports of a task, counted before the call)
    import zarr  # noqa: F401  (read by the workers' partitions)

    import tarvik.dask  # noqa: F401
    from tarvik import _native

    _native.graph_library()

    return psutil.Process().memory_info().rss


def _high_water() -> int:
    """VmHWM, the high-water mark of this process image's memory: not
    getrusage's ru_maxrss, which a worker spawned by a nanny inherits from
    the (large) client process it was forked from, across the exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


def write_csr_group(path, a, chunk=1 << 22):
    import zarr

    group = zarr.open_group(str(path), mode="w")
    for name, array in (("indptr", a.indptr.astype("int64")), ("indices", a.indices.astype("int32"))):
        if hasattr(group, "create_array"):  # zarr-python 3
            group.create_array(name, data=array, chunks=(chunk,), compressors=None)
        else:
            group.create_dataset(name, data=array, chunks=(chunk,), compressor=None)
    group.attrs["shape"] = [a.shape[0], a.shape[1]]


def ring_picks(n: int, k: int, seed: int = 1, chunk: int = 1 << 17):
    """(start, stop, offsets) of workloads.knn_ring_indices, run by run of
    rows, from the same draws: each row's k ring offsets."""
    import numpy as np

    import workloads

    rng = np.random.default_rng(seed)
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        draws = rng.random((stop - start, workloads.RING_OFFSETS.size), dtype=np.float32)
        yield start, stop, workloads.RING_OFFSETS[np.argpartition(draws, k, axis=1)[:, :k]].astype(np.int8)


def write_ring_group(path, n: int, k: int = 15, chunk: int = 1 << 17, zarr_chunk: int = 1 << 22) -> int:
    """workloads.knn_ring(n, k) written to a Zarr CSR group (indptr, indices,
    no values) run by run of rows, never held whole: row p of the symmetric
    graph lists its own picks and the rows within 32 of it that picked it,
    so each run needs the picks of the runs beside it (the first and the
    last wrap round). Returns the stored entries."""
    import numpy as np
    import zarr

    runs = -(-n // chunk)
    first = last = None
    for i, (start, stop, offsets) in enumerate(ring_picks(n, k, chunk=chunk)):
        if i == 0:
            first = (start, offsets)
        if i == runs - 1:
            last = (start, offsets)
    group = zarr.open_group(str(path), mode="w")
    make = group.create_array if hasattr(group, "create_array") else group.create_dataset
    extra = {"compressors": None} if hasattr(group, "create_array") else {"compressor": None}
    indptr = make("indptr", shape=(n + 1,), chunks=(zarr_chunk,), dtype="int64", **extra)
    indices = make("indices", shape=(0,), chunks=(zarr_chunk,), dtype="int32", **extra)
    group.attrs["shape"] = [n, n]
    indptr[0:1] = np.zeros(1, np.int64)
    window = [last]
    picks = ring_picks(n, k, chunk=chunk)
    window.append(next(picks)[::2])
    entries = 0
    for i in range(runs):
        upcoming = next(picks, None)
        window.append(upcoming[::2] if upcoming is not None else first)
        s, e = window[1][0], window[1][0] + window[1][1].shape[0]
        rows = np.concatenate([np.arange(a, a + o.shape[0]) for a, o in window])
        offsets = np.concatenate([o for _, o in window]).astype(np.int64)
        q = np.repeat(rows, k)
        t = (q + offsets.reshape(-1)) % n
        forward = (q >= s) & (q < e)
        backward = (t >= s) & (t < e)
        keys = np.unique(np.concatenate([q[forward] * n + t[forward], t[backward] * n + q[backward]]))
        row, col = keys // n, (keys % n).astype(np.int32)
        counts = np.bincount(row - s, minlength=e - s)
        indptr[s + 1:e + 1] = entries + np.cumsum(counts)
        indices.resize(entries + col.size)
        indices[entries:entries + col.size] = col
        entries += col.size
        window.pop(0)
    return entries


def _group_offsets(path, rows):
    import zarr

    indptr = zarr.open_group(str(path), mode="r")["indptr"]
    return [int(indptr[r]) for r in rows]


def store_row(n: int, workers: int, runs: int = 2, single_limit: str = "12GB") -> None:
    """The kNN ring of n vertices written to a Zarr CSR group run by run,
    read in partitions by the workers (each its rows and its halo), top-15
    written to a store; on `workers` workers of memory_limit="4GB", then on
    one worker (of `single_limit`: it holds the whole graph) for the
    speed-up. Then 10 x 1,000 rows (seed 0) against the local call on the
    whole graph, read from the group after the clusters are gone."""
    import shutil

    import distributed
    import numpy as np

    import tarvik
    import tarvik.dask
    from tarvik import _graph, _native, _zarr

    root = HERE.parents[1] / "build" / "bench-dask-store"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    group = root / "graph.zarr"
    started = time.perf_counter()
    entries = write_ring_group(group, n)
    graph_bytes = (n + 1) * 8 + entries * 4
    print(f"<!-- kNN ring n = {n:,}, {entries:,} entries, {graph_bytes / 2**20:,.0f} MiB as a Zarr CSR group "
          f"(no values), written run by run in {time.perf_counter() - started:.1f} s -->", flush=True)
    rng = np.random.default_rng(0)
    starts = sorted(rng.integers(0, n - 1000, 10).tolist())
    best_of = {}
    stores = {}
    for count, limit in ((workers, "4GB"), (1, single_limit)):
        with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      memory_limit=limit, dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            base = client.run(_resident)
            started = time.perf_counter()
            graph = tarvik.dask.scatter_graph(str(group), client=client, partitions=count)
            scatter = time.perf_counter() - started
            times = []
            for run in range(runs):
                out = root / f"top-{count}-{run}.zarr"
                started = time.perf_counter()
                stored = tarvik.dask.sparse_similarity(graph, client=client, top_k=15, store=str(out))
                times.append(time.perf_counter() - started)
                if run + 1 < runs:
                    shutil.rmtree(out)
            stores[count] = out
            peaks = client.run(_high_water)
            parts = graph.partitions
            graph.close()
        best_of[count] = min(times)
        print(f"<!-- {count} worker(s) of memory_limit={limit}: scatter_graph(PATH, partitions={count}) "
              f"(each worker reads its rows and halo, builds its row set) {scatter:.1f} s; top-15 to the store "
              f"{', '.join(f'{t:.1f}' for t in times)} s; {stored.entries:,} entries -->", flush=True)
        print("| worker | rows | halo rows | its share + halo | result share | peak | bound 1.5 x (share + halo + "
              "result) | within |")
        print("|---|---|---|---|---|---|---|---|")
        for p in parts:
            r0, r1 = p["rows"]
            e0, e1 = _group_offsets(group, (r0, r1))
            held_rows = r1 - r0 + p["halo_rows"]
            held = held_rows * 12 + (e1 - e0) * held_rows / max(r1 - r0, 1) * 4
            mine = sum(e for b0, _, e in stored.blocks if r0 <= b0 < r1)
            result = mine * 12 + (r1 - r0) * 8
            peak = peaks[p["worker"]] - base[p["worker"]]
            bound = 1.5 * (held + result)
            print(f"| {p['worker'].rsplit(':', 1)[-1]} | {r0:,}-{r1:,} | {p['halo_rows']:,} | "
                  f"{held / 2**20:,.0f} MiB | {result / 2**20:,.0f} MiB | {peak / 2**20:,.0f} MiB | "
                  f"{bound / 2**20:,.0f} MiB | {'yes' if peak <= bound else 'no'} |", flush=True)
    print(f"<!-- {workers} workers against 1, top-15 to the store: {best_of[1] / best_of[workers]:.2f} x "
          f"({best_of[1]:.1f} s against {best_of[workers]:.1f} s) -->", flush=True)
    # The local call on the whole graph, read from the group now that the
    # workers are gone.
    indptr, indices, _ = _zarr.read_csr_rows(str(group), 0, n)
    env = _native.capture_fp_env()
    with _graph.build(tarvik._adjacency.Csr(n, indptr, indices, None), 0, env) as whole:
        del indptr, indices
        wanted = {r0: whole.sparse(r0, r0 + 1000, 15, None, 0, env) for r0 in starts}
    for count, store in stores.items():
        same = True
        for b0, b1, block in _zarr.read_blocks(str(store)):
            for r0, (w_indptr, w_indices, w_values) in wanted.items():
                lo, hi = max(r0, b0), min(r0 + 1000, b1)
                if lo >= hi:
                    continue
                got = block[lo - b0:hi - b0]
                a0, a1 = int(w_indptr[lo - r0]), int(w_indptr[hi - r0])
                same &= (np.array_equal(np.diff(got.indptr), np.diff(w_indptr[lo - r0:hi - r0 + 1]))
                         and np.array_equal(got.indices, w_indices[a0:a1])
                         and np.array_equal(got.data.view(np.int64), w_values[a0:a1].view(np.int64)))
        print(f"<!-- {count} worker(s)' store, 10 x 1,000 rows (seed 0) against the local call: the same bits: "
              f"{same} -->", flush=True)


def timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--phases", action="store_true", help="also time the phases of one call")
    parser.add_argument("--partitions", action="store_true",
                        help="also 1 worker holding one partition against W workers holding W")
    parser.add_argument("--halo", type=int, metavar="P", help="only the halos of P partitions, no cluster")
    parser.add_argument("--store", type=int, metavar="N", help="only the Zarr row (see above) at n = N")
    parser.add_argument("--single-limit", default="12GB", help="--store: the memory_limit of the one worker")
    args = parser.parse_args()
    if args.store:
        store_row(args.store, args.workers, args.runs, args.single_limit)
        return
    import workloads

    import tarvik

    a = workloads.knn_ring(1_000_000, 15)
    if args.halo:
        halos(a, args.halo)
        return
    if args.phases:
        for workers in (1, args.workers):
            phases(a, workers, args.runs)
    print(f"<!-- kNN graph: n = {a.shape[0]:,}, {a.nnz:,} stored entries; least of {args.runs} runs -->")
    local = {}
    for threads in (1, args.workers):  # how this machine scales just now, without Dask
        local[threads] = min(timed(lambda: tarvik.sparse_similarity(a, top_k=15, workers=threads))
                             for _ in range(args.runs))
    print(f"<!-- local tarvik.sparse_similarity(top_k=15), handle built in the call: workers=1 {local[1]:.2f} s, "
          f"workers={args.workers} {local[args.workers]:.2f} s ({local[1] / local[args.workers]:.2f} x) -->")
    import dask
    import distributed

    print(f"<!-- dask {dask.__version__}, distributed {distributed.__version__} -->")
    print("| cluster | blocks | scatter (a piece per worker) | first query (handles built) | "
          "sparse_similarity(top_k=15), gathered | speed-up |")
    print("|---|---|---|---|---|---|")
    base = None
    rows = [(1, None, None), (args.workers, None, None), (args.workers, a.shape[0] // args.workers, None)]
    if args.partitions:
        rows += [(1, None, 1), (args.workers, None, args.workers)]
    for workers, rows_per_block, partitions in rows:
        scatter, build, best, blocks = measure(a, workers, args.runs, rows_per_block, partitions)
        if partitions == 1:
            base = best  # the partitioned rows against one worker's row set of the whole graph
        base = base or best
        how = "balanced by work" if rows_per_block is None else f"{rows_per_block:,} rows each"
        if partitions:
            how = f"{partitions} partition{'s' if partitions > 1 else ''}, row sets"
        print(f"| {workers} worker process{'es' if workers > 1 else ''} | {blocks} ({how}) | {scatter:.2f} s | "
              f"{build:.2f} s | {best:.2f} s | {base / best:.2f} x |", flush=True)


if __name__ == "__main__":
    main()
