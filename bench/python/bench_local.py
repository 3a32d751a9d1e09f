"""The Python benchmarks on one machine: each row times the whole call as a
user makes it (handle build, query, result assembled in Python), the least
of `--runs` runs, beside its yardstick measured in the same process.

    /usr/bin/python3 bench/python/bench_local.py [--runs 3] [--workers 8] [ROW ...]

Rows: sparse_random, knn, dense_random, half_dense, engine (the Python call
against the C engine's two calls made through ctypes), r (R's
sparse_similarity, in an Rscript of its own, against Python's on the same
graph), cancel (how soon Ctrl-C stops each call) (default: all). Within a
row the calls take turns, run after run. With
fewer than 9 cores, workers defaults to cores - 1. Without an installed
package, it uses this checkout's python/ and TARVIK_LIBRARY.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import pathlib
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(1, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import numpy as np  # noqa: E402

import tarvik  # noqa: E402
import workloads  # noqa: E402
from tarvik import _native  # noqa: E402


def alternated(runs, *calls):
    """The least time of each call over `runs` rounds, the calls taking
    turns within each round, so that a change in the machine's load between
    rounds weighs on all of them alike. A call is a function, or a pair
    (function, setup) where setup() (untimed) gives its argument. The time
    ends when the call returns: what it returned is freed after, untimed,
    for every call alike (freeing a large result on small pages takes a
    tenth of a second per 1.4 GB, whenever the caller lets it go)."""
    best = [float("inf")] * len(calls)
    for _ in range(runs):
        for i, call in enumerate(calls):
            function, setup = call if isinstance(call, tuple) else (call, None)
            argument = setup() if setup else None
            started = time.perf_counter()
            result = function(argument) if setup else function()
            best[i] = min(best[i], time.perf_counter() - started)
            del argument, result
    return best


def parallel_copy(source, target, workers):
    """target[...] = source by `workers` threads over row blocks (numpy
    releases the GIL while it copies)."""
    bounds = np.linspace(0, source.shape[0], workers + 1).astype(int)
    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda i: np.copyto(target[bounds[i]:bounds[i + 1]], source[bounds[i]:bounds[i + 1]]),
                      range(workers)))


def export_in_place(m):
    _native.core_library().chua_like_norm(m.ctypes.data_as(_native.c_double_p),
                                          ctypes.byref(ctypes.c_int32(m.shape[0])))


def row(name, seconds, yardstick_name, yardstick, target):
    ratio = seconds / yardstick
    print(f"| {name} | {seconds:.3f} s | {yardstick_name} {yardstick:.3f} s | {ratio:.2f} x | {target} |",
          flush=True)


def sparse_random(args):
    a = workloads.random_graph(100_000, 16)
    a1 = workloads.with_identity(a)
    scipy, ours, ours_w = alternated(args.runs, lambda: a1 @ a1.T, lambda: tarvik.sparse_similarity(a, workers=1),
                                     lambda: tarvik.sparse_similarity(a, workers=args.workers))
    row("sparse rows, random n=100,000, mean degree 16, workers=1", ours, "SciPy A1 @ A1.T", scipy, "<= 0.45")
    row(f"  the same, workers={args.workers}", ours_w, "workers=1", ours,
        f"(speed-up {ours / ours_w:.2f})")


def knn(args):
    a = workloads.knn_ring(1_000_000, 15)
    print(f"<!-- kNN graph: n = {a.shape[0]:,}, mean degree {a.nnz / a.shape[0]:.1f} -->", flush=True)
    a1 = workloads.with_identity(a)
    scipy, one, many = alternated(args.runs, lambda: a1 @ a1.T,
                                  lambda: tarvik.sparse_similarity(a, top_k=15, workers=1),
                                  lambda: tarvik.sparse_similarity(a, top_k=15, workers=args.workers))
    row("kNN n=1,000,000, k=15, top_k=15, workers=1", one, "SciPy A1 @ A1.T", scipy, "<= 0.45")
    row(f"  the same, workers={args.workers}", many, "workers=1", one,
        f">= {args.speedup:g} x faster (speed-up {one / many:.2f})")


def dense_random(args):
    n, w = 16_000, args.workers
    csr = workloads.random_graph(n, 16)
    pristine = csr.toarray()
    copy = np.empty_like(pristine)
    parallel_copy(pristine, copy, w)  # both touched before any timing
    out = np.empty_like(pristine)
    out.fill(0.0)

    def fresh():
        np.copyto(copy, pristine)
        return copy

    copy_w, copy_1, in_place, into, new = alternated(
        args.runs, lambda: parallel_copy(pristine, copy, w), lambda: parallel_copy(pristine, copy, 1),
        (lambda m: tarvik.similarity(m, workers=w, out=m), fresh),
        lambda: tarvik.similarity(csr, workers=w, out=out), lambda: tarvik.similarity(csr, workers=w))
    print(f"<!-- {w}-thread copy of the {n} x {n} matrix: {copy_w:.3f} s, {copy_1 / copy_w:.2f} x one thread's -->")
    row(f"dense similarity in place, random n=16,000, mean degree 16, workers={w}", in_place,
        f"{w}-thread copy", copy_w, "<= 1.4")
    row(f"  the same from CSR into out, workers={w}", into, f"{w}-thread copy", copy_w, "(<= 1.4)")
    row(f"  the same from CSR into a new array, workers={w}", new, f"{w}-thread copy", copy_w, "(<= 1.4)")


def half_dense(args):
    n, w = 4_000, args.workers
    pristine = workloads.half_dense(n)
    work = np.empty_like(pristine)

    def fresh():
        np.copyto(work, pristine)
        return work

    export, ours = alternated(args.runs, (export_in_place, fresh),
                              (lambda m: tarvik.similarity(m, workers=w, out=m), fresh))
    row(f"half-dense n=4,000 in place, workers={w}", ours, "the export", export,
        f"<= {1 / args.speedup:.3f} (speed-up {export / ours:.2f})")


class EngineResult:
    """The library's own result, freed when dropped (as the caller of
    alternated() drops what a call returns, after its time)."""

    def __init__(self, library, result):
        self.library, self.result = library, result

    def __del__(self):
        self.library.tarvik_sparse_free(self.result)


def engine_call(a, top_k, workers):
    """The library's two whole calls through ctypes, as a C host makes them:
    the handle from CSR, then the sparse rows as the library's own result,
    given back to be freed when dropped."""
    library = _native.graph_library()
    indptr = a.indptr.astype(np.int64)
    run = _native.Run(size=ctypes.sizeof(_native.Run), workers=workers)  # the rest null: the defaults
    query = _native.SparseQuery(size=ctypes.sizeof(_native.SparseQuery), top_k=top_k)
    handle, result = ctypes.c_void_p(), ctypes.c_void_p()
    _native.check(library.tarvik_graph_build_csr(a.shape[0], indptr.ctypes.data_as(_native.c_int64_p),
                                                 a.indices.ctypes.data_as(_native.c_int32_p),
                                                 a.data.ctypes.data_as(_native.c_double_p), ctypes.byref(run),
                                                 ctypes.byref(handle)))
    try:
        _native.check(library.tarvik_graph_sparse(handle, 0, a.shape[0], ctypes.byref(query), ctypes.byref(run),
                                                  ctypes.byref(result), None))
        return EngineResult(library, result)
    finally:
        library.tarvik_graph_free(handle)


def engine(args):
    a = workloads.knn_ring(1_000_000, 15)
    w = args.workers
    for top_k, what in ((15, "top_k=15"), (-1, "full result")):
        c, python = alternated(args.runs, lambda: engine_call(a, top_k, w),
                               lambda: tarvik.sparse_similarity(a, top_k=None if top_k < 0 else top_k, workers=w))
        row(f"Python sparse_similarity, kNN n=1,000,000, {what}, workers={w}", python,
            "the C engine's calls through ctypes", c, "<= 1.05")


R_TIMING = """
args <- commandArgs(TRUE)
n <- as.integer(args[2]); workers <- as.integer(args[3])
con <- file(args[1], "rb")
p <- readBin(con, "integer", n + 1); i <- readBin(con, "integer", p[n + 1])
close(con)
suppressMessages({library(Matrix); library(tarvik)})
a <- new("dgCMatrix", Dim = c(n, n), p = p, i = i, x = rep(1, length(i)))
s <- sparse_similarity(a, top_k = 15, workers = workers)  # untimed: the first call
input <- file("stdin", "r")
cat("ready\\n")
while (length(line <- readLines(input, n = 1)) == 1 && line == "go") {
  rm(s)  # freed by the collection before the clock starts, as Python frees its result after its clock
  cat(system.time(s <- sparse_similarity(a, top_k = 15, workers = workers), gcFirst = TRUE)[["elapsed"]], "\\n")
}
"""


def r(args):
    """R's call and Python's on the same symmetric kNN graph (its CSR is its
    CSC), R in a process of its own that times one call each time it is
    told to, so that the two take turns run after run."""
    import subprocess
    import tempfile

    # This checkout's package, installed into a scratch library of its own
    # (R CMD INSTALL rebuilds only what changed), so that the row neither
    # needs nor times whatever package R's own library may hold.
    root = pathlib.Path(__file__).resolve().parents[2]
    library = root / "build" / "bench-r"
    library.mkdir(parents=True, exist_ok=True)
    log = library / "install.log"
    with open(log, "w") as out:
        installed = subprocess.run(["R", "CMD", "INSTALL", "--no-test-load", "-l", str(library), str(root / "r" / "tarvik")],
                                   stdout=out, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, MAKEFLAGS=os.environ.get("MAKEFLAGS", "-j4"))).returncode == 0
    if not installed:
        print(f"<!-- R: the package did not install into {library} (see {log}) -->")
        return
    env = dict(os.environ, R_LIBS=str(library) + (":" + os.environ["R_LIBS"] if os.environ.get("R_LIBS") else ""))
    print(f"<!-- R: R CMD INSTALL -l {library} r/tarvik -->")
    a = workloads.knn_ring(1_000_000, 15)
    w = args.workers
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "knn.bin")
        with open(path, "wb") as out:
            out.write(a.indptr.astype(np.int32).tobytes())
            out.write(a.indices.astype(np.int32).tobytes())
        rscript = subprocess.Popen(["Rscript", "-e", R_TIMING, path, str(a.shape[0]), str(w)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if rscript.stdout.readline().strip() != "ready":
            print("<!-- R: the package did not load -->")
            return

        def r_call():
            rscript.stdin.write("go\n")
            rscript.stdin.flush()
            return float(rscript.stdout.readline())

        python, r_best = float("inf"), float("inf")
        for _ in range(args.runs):
            (seconds,) = alternated(1, lambda: tarvik.sparse_similarity(a, top_k=15, workers=w))
            python = min(python, seconds)
            r_best = min(r_best, r_call())
        rscript.stdin.close()
        rscript.wait()
    row(f"R sparse_similarity, kNN n=1,000,000, top_k=15, workers={w}", r_best, "Python's", python, "<= 1.1")


def interrupted(call, seconds, times, seed=0):
    """The delays, in seconds, from a SIGINT sent to this process at a random
    moment of `call` (run over and over; `seconds` is one call's time) to
    the KeyboardInterrupt that the call raises once it has stopped."""
    import random
    import signal
    import threading

    rng = random.Random(seed)
    delays = []
    for _ in range(times):
        sent = []

        def send(wait=rng.uniform(0.0, seconds)):
            time.sleep(wait)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Thread(target=send)
        timer.start()
        try:
            while True:
                call()
        except KeyboardInterrupt:
            delays.append(time.perf_counter() - sent[0])
        timer.join()
    return delays


def cancel(args):
    """Ctrl-C during each call: the time from the signal to the
    KeyboardInterrupt, at 1 worker and at --workers, over --runs x 4
    interrupts each (target: within 100 ms of the flag being set). The
    dense 16,000 is left out (two copies of 2 GB)."""
    half = workloads.half_dense(4_000)
    half_work = np.empty_like(half)
    large = workloads.half_dense(9_000)
    a = workloads.random_graph(100_000, 16)
    k = workloads.knn_ring(1_000_000, 15)

    def in_place(w):
        np.copyto(half_work, half)
        tarvik.similarity(half_work, workers=w, out=half_work)

    calls = [("sparse rows, random n=100,000", lambda w: tarvik.sparse_similarity(a, workers=w)),
             ("kNN n=1,000,000, top_k=15", lambda w: tarvik.sparse_similarity(k, top_k=15, workers=w)),
             ("half-dense n=4,000 in place", in_place),
             ("half-dense n=9,000 into a new array", lambda w: tarvik.similarity(large, workers=w))]
    for name, call in calls:
        for w in sorted({1, args.workers}):
            started = time.perf_counter()
            call(w)
            seconds = time.perf_counter() - started
            delays = sorted(interrupted(lambda: call(w), seconds, 4 * args.runs))
            print(f"| Ctrl-C during {name}, workers={w}: KeyboardInterrupt after (median) | "
                  f"{1e3 * delays[len(delays) // 2]:.1f} ms | the call {seconds:.3f} s | max {1e3 * delays[-1]:.1f} ms | "
                  f"<= 100 ms |", flush=True)


ROWS = {"sparse_random": sparse_random, "knn": knn, "dense_random": dense_random, "half_dense": half_dense,
        "engine": engine, "r": r, "cancel": cancel}


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=8 if cores >= 9 else max(1, cores - 1))
    parser.add_argument("rows", nargs="*", metavar="ROW", help=", ".join(ROWS))
    args = parser.parse_args()
    unknown = [name for name in args.rows if name not in ROWS]
    if unknown:
        parser.error(f"unknown rows {unknown}; choose from {list(ROWS)}")
    # The speed-up targets: 6.5 with 8 workers; 0.8 x workers on fewer cores.
    args.speedup = 6.5 if args.workers >= 8 else 0.8 * args.workers
    print(f"<!-- {cores} cores, workers={args.workers}, least of {args.runs} alternated runs, tarvik {tarvik.__version__}, "
          f"numpy {np.__version__}, python {sys.version.split()[0]} -->")
    print("| workload | time | yardstick | ratio | target |")
    print("|---|---|---|---|---|")
    for name in args.rows or list(ROWS):
        ROWS[name](args)


if __name__ == "__main__":
    main()
