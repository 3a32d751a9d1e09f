"""tarvik.dask.sparse_similarity(top_k=15) on the kNN graph (n = 1,000,000,
k = 15, symmetrised), on a LocalCluster of 4 single-threaded worker
processes against one of 1, the graph already scattered (the broadcast is
timed apart). Each time is the least of `--runs`, gathered result included.

    /usr/bin/python3 bench/python/bench_dask.py [--runs 3] [--workers 4]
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
        client.who_has(graph.futures)  # the broadcast has landed
        broadcast = time.perf_counter() - started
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
        return broadcast, first_build, best, blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    import workloads

    a = workloads.knn_ring(1_000_000, 15)
    print(f"<!-- kNN graph: n = {a.shape[0]:,}, {a.nnz:,} stored entries; least of {args.runs} runs -->")
    print("| cluster | blocks | broadcast | first query (handles built) | sparse_similarity(top_k=15) | speed-up |")
    print("|---|---|---|---|---|---|")
    base = None
    for workers, rows_per_block in [(1, None), (args.workers, None), (args.workers, a.shape[0] // args.workers)]:
        broadcast, build, best, blocks = measure(a, workers, args.runs, rows_per_block)
        base = base or best
        how = "balanced by work" if rows_per_block is None else f"{rows_per_block:,} rows each"
        print(f"| {workers} worker process{'es' if workers > 1 else ''} | {blocks} ({how}) | {broadcast:.2f} s | "
              f"{build:.2f} s | {best:.2f} s | {base / best:.2f} x |", flush=True)


if __name__ == "__main__":
    main()
