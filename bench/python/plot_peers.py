"""tarvik against its peers on the same kNN graphs, as a table and a plot.

    VENV/bin/python bench/python/plot_peers.py [--ring 1000000] [--mixture 200000]
        [--threads 1 8] [--runs 3] [--png docs/peers.png]

VENV is a venv made with --system-site-packages (Debian's numpy, SciPy,
scikit-learn and matplotlib) with python-graphblas and sparse-dot-topn
from PyPI; a peer that is not installed is skipped by name. On each graph
(the ring kNN graph of workloads.knn_ring, and the mixture's exact kNN
graph of workloads.mixture_knn, both k = 15 and symmetrised) and each
thread count, it times, through bench/python/peers.py:

    tarvik full     tarvik.sparse_similarity(a): every pair that shares a
                    neighbour
    tarvik top 15   the same with top_k=15
    tarvik edges    the graph's own edges (edges_only=True), where this
                    tarvik has it
    SciPy           A1 @ A1.T (one thread: SciPy has no other)
    GraphBLAS masked  python-graphblas' product masked by A (the graph's
                    own edges only: compare it with tarvik edges)
    topn 16         sparse-dot-topn's top 16 of A1 @ A1.T

Each time is the least of --runs, the calls of a graph taking turns run
after run. Prints a Markdown table (seconds, and each as a multiple of
tarvik's full result on the same graph and threads) and writes the plot.
Not part of the test suite: minutes, and the mixture's kNN graph is cached
under build/bench-cache after its first, slow, search.
"""

from __future__ import annotations

import argparse
import inspect
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import peers  # noqa: E402
import tarvik  # noqa: E402
import workloads  # noqa: E402


def calls(a, threads: int):
    """The timed calls on graph a with that many threads: name -> call,
    and the peers skipped, name -> reason."""
    found, skipped = {}, {}
    found["tarvik full"] = lambda: tarvik.sparse_similarity(a, workers=threads)
    found["tarvik top 15"] = lambda: tarvik.sparse_similarity(a, top_k=15, workers=threads)
    if "edges_only" in inspect.signature(tarvik.sparse_similarity).parameters:
        found["tarvik edges"] = lambda: tarvik.sparse_similarity(a, edges_only=True, workers=threads)
    else:
        skipped["tarvik edges"] = "this tarvik has no edges_only"
    if threads == 1:
        found["SciPy"] = peers.scipy_product(a)
    for name, make in (("GraphBLAS masked", lambda: peers.graphblas_masked(a, threads)),
                       ("topn 16", lambda: peers.topn(a, threads))):
        try:
            found[name] = make()
        except peers.Missing as missing:
            skipped[name] = f"{missing} is not installed"
    return found, skipped


def least_times(found, runs: int):
    best = {name: float("inf") for name in found}
    for _ in range(runs):
        for name, call in found.items():
            started = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - started)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ring", type=int, default=1_000_000, help="order of the ring kNN graph")
    parser.add_argument("--mixture", type=int, default=200_000, help="points of the mixture")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--png", type=pathlib.Path, default=pathlib.Path("docs/peers.png"))
    options = parser.parse_args()

    graphs = {f"ring kNN, n = {options.ring:,}": workloads.knn_ring(options.ring, 15),
              f"mixture kNN, n = {options.mixture:,}": workloads.mixture_knn(options.mixture)}
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               "unknown CPU")
    print(f"{cpu}, {len(os.sched_getaffinity(0))} cores available; least of {options.runs} runs\n")
    rows, skipped_all = [], {}
    for graph, a in graphs.items():
        for threads in options.threads:
            found, skipped = calls(a, threads)
            skipped_all.update(skipped)
            times = least_times(found, options.runs)
            full = times["tarvik full"]
            for name, seconds in times.items():
                rows.append((graph, threads, name, seconds, seconds / full))
    print("| graph | threads | call | seconds | x tarvik full |")
    print("|---|---|---|---|---|")
    for graph, threads, name, seconds, ratio in rows:
        print(f"| {graph} | {threads} | {name} | {seconds:.3f} | {ratio:.2f} |")
    for name, why in sorted(skipped_all.items()):
        print(f"skipped: {name} ({why})")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(name for _, _, name, _, _ in rows))
    groups = list(dict.fromkeys((graph, threads) for graph, threads, _, _, _ in rows))
    figure, axes = plt.subplots(figsize=(10, 4.5))
    width = 0.8 / len(names)
    for i, name in enumerate(names):
        xs, ys = [], []
        for g, (graph, threads) in enumerate(groups):
            for row in rows:
                if row[:3] == (graph, threads, name):
                    xs.append(g + i * width)
                    ys.append(row[3])
        axes.bar(xs, ys, width, label=name)
    axes.set_xticks([g + 0.4 - width / 2 for g in range(len(groups))])
    axes.set_xticklabels([f"{graph}\n{threads} thread{'s' if threads > 1 else ''}" for graph, threads in groups],
                         fontsize=8)
    axes.set_yscale("log")
    axes.set_ylim(bottom=min(row[3] for row in rows) / 2)
    axes.set_ylabel("seconds (least of runs, log scale)")
    axes.set_title(f"Shared neighbours of kNN graphs (k = 15): tarvik and its peers\n{cpu}", fontsize=9)
    axes.legend(fontsize=8, ncol=3)
    figure.tight_layout()
    options.png.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(options.png, dpi=100)
    print(f"\nplot written to {options.png}")


if __name__ == "__main__":
    main()
