"""tarvik.dask.sparse_similarity(top_k=15) on the kNN graph (n = 1,000,000,
k = 15, symmetrised), on a LocalCluster of 4 single-threaded worker
processes against one of 1, the graph already scattered (the scatter is
timed apart). Each time is the least of `--runs`, gathered result included.

    /usr/bin/python3 bench/python/bench_dask.py [--runs 3] [--workers 4] [--phases]
    /usr/bin/python3 bench/python/bench_dask.py --halo 4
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
    args = parser.parse_args()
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
