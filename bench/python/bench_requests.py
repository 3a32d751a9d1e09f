"""The sparse query's cuts and forms on the ring kNN 10^6 and the mixture's
kNN graph, beside their yardsticks, in one process: each row's calls take
turns, run after run, and each keeps its least time (the full result's row
keeps all five). Every tarvik call is the whole call as a user makes it
(handle built from the SciPy CSR, query, arrays in numpy).

    /usr/bin/python3 bench/python/bench_requests.py [--runs 5] [--workers 8]
        [--workload ring|mixture|both] [--invocations 5] [ROW ...]

Rows: cut, full, topn, own, symmetric (default: all). With --invocations N
the script runs itself N times and gives the median of each ratio. With
fewer than 9 cores, workers defaults to cores - 1. Peers that are not
installed (peers.py) are skipped by name. Without an installed package it
uses this checkout's python/ and TARVIK_LIBRARY.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import statistics
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(1, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import numpy as np  # noqa: E402

import peers  # noqa: E402
import tarvik  # noqa: E402
import workloads  # noqa: E402
from bench_local import alternated  # noqa: E402
from tarvik import _graph, _native  # noqa: E402


def similarity(a, workers, top_k=-1, min_value=None, edges_only=False, symmetric=False):
    """The whole call as tarvik.sparse_similarity makes it (one build, one
    query through the engine, the rows written into numpy's arrays), with
    every field of the sparse query, and no SciPy matrix made of them."""
    graph_input = _graph.read_adjacency(a)
    env = _native.capture_fp_env()
    with _graph.build(graph_input, workers, env) as graph:
        return graph.sparse(0, graph_input.n, top_k, min_value, workers, env, edges_only=edges_only,
                            symmetric=symmetric)


def row(label, seconds, yardstick_label, yardstick, target):
    print(f"| {label} | {seconds:.3f} s | {yardstick_label} {yardstick:.3f} s | {seconds / yardstick:.2f} x | "
          f"{target} |", flush=True)


def skipped(label, missing):
    print(f"| {label} | skipped: {missing} is not installed | | | |", flush=True)


def cut(a, name, args):
    none, top1, top15, threshold = alternated(
        args.runs, lambda: similarity(a, 1, top_k=0), lambda: similarity(a, 1, top_k=1),
        lambda: similarity(a, 1, top_k=15), lambda: similarity(a, 1, min_value=0.3))
    row(f"{name}: top_k=15, 1 worker", top15, "top_k=0", none, "<= 1.2")
    row(f"{name}: top_k=1, 1 worker", top1, "top_k=0", none, "<= 1.1")
    row(f"{name}: min_value=0.3, 1 worker", threshold, "top_k=0", none, "")


def full(a, name, args):
    times = []
    for _ in range(args.runs):
        # Alternated with a call of another size, as a user's session is.
        alternated(1, lambda: similarity(a, 1, top_k=15))
        times += alternated(1, lambda: similarity(a, 1))
    print(f"| {name}: full result, 1 worker, {args.runs} alternated runs | "
          f"{' '.join(f'{t:.3f}' for t in times)} s | fastest {min(times):.3f} s | "
          f"{max(times) / min(times):.2f} x | slowest <= 1.25 x fastest |", flush=True)
    own15 = alternated(args.runs, lambda: similarity(a, 1, top_k=15, edges_only=True))[0]
    row(f"{name}: own edges top_k=15, 1 worker", own15, "full result's fastest", min(times), "<= 0.5")


def against_peer(a, name, args, form, make_peer, peer_label, target):
    """`form` of the query against a peer, at 1 thread and at `workers`."""
    for threads in (1, args.workers):
        label = f"{name}: {form}, {threads} threads"
        try:
            peer = make_peer(a, threads)
        except peers.Missing as missing:
            skipped(label, missing)
            continue
        keywords = {"top_k": 15} if form == "top_k=15" else {"edges_only": True}
        ours, theirs = alternated(args.runs, lambda: similarity(a, threads, **keywords), peer)
        row(label, ours, peer_label, theirs, target)


def topn(a, name, args):
    against_peer(a, name, args, "top_k=15", peers.topn, "sparse_dot_topn top 16", "<= 0.4")


def own(a, name, args):
    against_peer(a, name, args, "own edges", peers.graphblas_masked, "GraphBLAS C(A.S) << A1 A1'", "<= 0.6")


def symmetric(a, name, args):
    w = args.workers
    alone, union = alternated(args.runs, lambda: similarity(a, w, top_k=15),
                              lambda: similarity(a, w, top_k=15, symmetric=True))
    row(f"{name}: symmetric top_k=15, {w} workers", union, "top_k=15 alone", alone, "<= 1.2")


ROWS = {"cut": cut, "full": full, "topn": topn, "own": own, "symmetric": symmetric}


def graphs(which):
    if which in ("ring", "both"):
        yield "ring kNN 10^6", workloads.knn_ring(1_000_000, 15)
    if which in ("mixture", "both"):
        yield "mixture kNN 200,000", workloads.mixture_knn(200_000, d=30, components=20, seed=0)


def cpu_name():
    """The model name with its family and model numbers, from /proc/cpuinfo."""
    fields = {}
    try:
        for line in open("/proc/cpuinfo"):
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
    except OSError:
        return platform.processor()
    return f"{fields.get('model name', '?')} (family {fields.get('cpu family', '?')}, model {fields.get('model', '?')})"


def median_of_invocations(args, argv):
    """Runs this script `args.invocations` times and prints, per row, the
    median ratio and the invocations' ratios."""
    ratios, order = {}, []
    for _ in range(args.invocations):
        out = subprocess.run([sys.executable, __file__, *argv], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            cells = [c.strip() for c in line.strip("|").split("|")]
            if len(cells) == 5 and cells[3].endswith(" x"):
                if cells[0] not in ratios:
                    order.append(cells[0])
                    ratios[cells[0]] = (cells[4], [])
                ratios[cells[0]][1].append(float(cells[3][:-2]))
    print(f"median of {args.invocations} invocations of --runs {args.runs}, workers {args.workers}; {cpu_name()}")
    print("| row | median ratio | ratios | target |\n|---|---|---|---|")
    for label in order:
        target, values = ratios[label]
        print(f"| {label} | {statistics.median(values):.2f} x | {' '.join(f'{v:.2f}' for v in values)} | {target} |")


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workers", type=int, default=8 if cores >= 9 else max(1, cores - 1))
    parser.add_argument("--workload", choices=("ring", "mixture", "both"), default="both")
    parser.add_argument("--invocations", type=int, default=1)
    parser.add_argument("rows", nargs="*", default=[])
    args = parser.parse_args()
    unknown = [r for r in args.rows if r not in ROWS]
    if unknown:
        parser.error(f"unknown rows {unknown}; rows are {', '.join(ROWS)}")
    if args.invocations > 1:
        argv = [f"--runs={args.runs}", f"--workers={args.workers}", f"--workload={args.workload}", *args.rows]
        median_of_invocations(args, argv)
        return
    print(f"{cpu_name()}, {cores} cores in the affinity mask, workers {args.workers}, runs {args.runs}; "
          f"tarvik {tarvik.__version__}, numpy {np.__version__}")
    print("| row | tarvik | yardstick | ratio | target |\n|---|---|---|---|---|")
    for name, a in graphs(args.workload):
        for key in args.rows or list(ROWS):
            ROWS[key](a, name, args)


if __name__ == "__main__":
    main()
