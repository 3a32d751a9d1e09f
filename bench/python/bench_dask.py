"""tarvik.dask.sparse_similarity(top_k=15) on the kNN graph (n = 1,000,000,
k = 15, symmetrised), on a LocalCluster of 4 single-threaded worker
processes against one of 1, the graph already scattered (the scatter is
timed apart). Each time is the least of `--runs`, gathered result included.

    /usr/bin/python3 bench/python/bench_dask.py [--runs 3] [--workers 4] [--phases]
    /usr/bin/python3 bench/python/bench_dask.py --halo 4
    /usr/bin/python3 bench/python/bench_dask.py --store N [--workers 4]

--store N: the kNN ring of N vertices written to a Zarr CSR group first,
then top-15 written by the workers to a Zarr store (store=), on workers of
memory_limit="4GB", once with the graph read whole from the group by every
worker, once in partitions (scattered from the client; the workers cannot
yet read partitions from a group). Each worker's peak is its high-water
mark less its resident size after its imports; the bound is 1.5 x (its
piece's bytes, halo included, + its share of the result's bytes). 10 x
1,000 rows chosen with seed 0 are checked against the local call's bits.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(HERE.parents[1] / "python"))


def measure(adjacency, workers, runs, rows_per_block=None):
    import distributed

    import tarvik.dask

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        started = time.perf_counter()
        graph = tarvik.dask.scatter_graph(adjacency, client=client)
        client.who_has(graph.futures)  # every piece has landed
        scatter = time.perf_counter() - started
        # The first query builds each worker's handle: timed apart too.
        started = time.perf_counter()
        tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=adjacency.shape[0] // workers // 8 or 1,
                                      top_k=0)
        first_build = time.perf_counter() - started
        blocks = len(tarvik.dask.similarity_blocks(graph, client=client, rows_per_block=rows_per_block, top_k=0))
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


def store_row(n: int, workers: int) -> None:
    import shutil

    import distributed
    import numpy as np

    import tarvik
    import tarvik.dask
    import workloads

    root = HERE.parents[1] / "build" / "bench-dask-store"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    started = time.perf_counter()
    a = workloads.knn_ring(n, 15)
    write_csr_group(root / "graph.zarr", a)
    graph_bytes = a.indptr.size * 8 + a.indices.size * 4
    print(f"<!-- kNN ring n = {n:,}, {a.nnz:,} entries, {graph_bytes / 2**20:,.0f} MiB as a Zarr CSR group "
          f"(no values), made and written in {time.perf_counter() - started:.1f} s -->", flush=True)
    rng = np.random.default_rng(0)
    starts = sorted(rng.integers(0, n - 1000, 10).tolist())
    for mode in ("group read whole by each worker", f"{workers} partitions from the client"):
        out = root / f"top-{len(mode)}.zarr"
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      memory_limit="4GB", dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            base = client.run(_resident)
            started = time.perf_counter()
            graph = (tarvik.dask.scatter_graph(str(root / "graph.zarr"), client=client) if mode.startswith("group")
                     else tarvik.dask.scatter_graph(a, client=client, partitions=workers))
            client.who_has(graph.futures)
            scatter = time.perf_counter() - started
            started = time.perf_counter()
            stored = tarvik.dask.sparse_similarity(graph, client=client, top_k=15, store=str(out))
            took = time.perf_counter() - started
            peaks = client.run(_high_water)
            result_bytes = stored.entries * 12 + (n + 1) * 8
            pieces = {p["worker"]: p for p in graph.partitions}
            graph.close()
        same = True
        back = tarvik.read_sparse(str(out))
        for r0 in starts:
            want = tarvik.sparse_similarity(a, rows=(r0, r0 + 1000), top_k=15)
            got = back[r0:r0 + 1000]
            same &= (np.array_equal(got.indptr, want.indptr) and np.array_equal(got.indices, want.indices)
                     and np.array_equal(got.data.view(np.int64), want.data.view(np.int64)))
        del back
        print(f"<!-- {mode}: scatter {scatter:.1f} s, top-15 to the store {took:.1f} s, "
              f"{stored.entries:,} entries; 10 x 1,000 rows (seed 0) the local call's bits: {same} -->")
        print("| worker | rows | piece (halo rows) | result share | peak | bound 1.5 x (piece + result) | within |")
        print("|---|---|---|---|---|---|---|")
        for worker in sorted(peaks):
            piece = pieces.get(worker)
            r0, r1 = piece["rows"] if piece else (0, 0)
            share = result_bytes * (r1 - r0) / n if mode.startswith("group") is False else result_bytes / workers
            held = piece["bytes"] if piece and piece["bytes"] else graph_bytes
            peak = peaks[worker] - base[worker]
            bound = 1.5 * (held + share)
            print(f"| {worker.rsplit(':', 1)[-1]} | {r0:,}-{r1:,} | {held / 2**20:,.0f} MiB "
                  f"({piece['halo_rows'] if piece else 0:,}) | {share / 2**20:,.0f} MiB | {peak / 2**20:,.0f} MiB | "
                  f"{bound / 2**20:,.0f} MiB | {'yes' if peak <= bound else 'no'} |", flush=True)


def timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--phases", action="store_true", help="also time the phases of one call")
    parser.add_argument("--halo", type=int, metavar="P", help="only the halos of P partitions, no cluster")
    parser.add_argument("--store", type=int, metavar="N", help="only the Zarr row (see above) at n = N")
    args = parser.parse_args()
    if args.store:
        store_row(args.store, args.workers)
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
    for workers, rows_per_block in [(1, None), (args.workers, None), (args.workers, a.shape[0] // args.workers)]:
        scatter, build, best, blocks = measure(a, workers, args.runs, rows_per_block)
        base = base or best
        how = "balanced by work" if rows_per_block is None else f"{rows_per_block:,} rows each"
        print(f"| {workers} worker process{'es' if workers > 1 else ''} | {blocks} ({how}) | {scatter:.2f} s | "
              f"{build:.2f} s | {best:.2f} s | {base / best:.2f} x |", flush=True)


if __name__ == "__main__":
    main()
