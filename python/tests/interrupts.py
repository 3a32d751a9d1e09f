"""Ctrl-C during the library's calls, from outside: a child process runs
one call over and over while this process sends it SIGINT at random
moments, and reads back when the child's KeyboardInterrupt was raised,
whether the library's call had been cut short (TARVIK_CANCELLED) and
whether a following call gave the bits it gave before.

    /usr/bin/python3 python/tests/interrupts.py KIND N WORKERS TIMES

KIND is knn (the full sparse result of a ring kNN graph of order N, k = 15)
or dense (the dense result, into a matrix of its own, of a random graph of
order N and mean degree 16, given as a dense matrix). It prints one line per interrupt and a summary. test_interrupts.py
runs it at small sizes.
"""

from __future__ import annotations

import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def knn_ring(n: int, k: int = 15, seed: int = 1):
    """k distinct neighbours of each vertex among its 64 nearest on a ring,
    united with the transpose."""
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    offsets = np.concatenate([np.arange(-32, 0), np.arange(1, 33)])
    picks = np.argsort(rng.random((n, offsets.size), dtype=np.float32), axis=1)[:, :k]
    columns = (np.arange(n)[:, None] + offsets[picks]) % n
    a = sp.csr_matrix((np.ones(n * k), columns.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    return a.maximum(a.T).tocsr()


def random_dense(n: int, degree: int = 16, seed: int = 1):
    import numpy as np

    rng = np.random.default_rng(seed)
    a = np.zeros((n, n))
    p, q = rng.integers(0, n, (2, n * degree // 2))
    a[p, q] = a[q, p] = 1.0
    return a


def child(kind: str, n: int, workers: int) -> None:
    """Reads a command per line: `go` runs the call until interrupted, then
    prints `caught TIME CANCELLED SAME`; an empty line ends."""
    sys.path.insert(0, os.environ.get("TARVIK_PACKAGE_ROOT", str(HERE.parent)))
    import numpy as np

    import tarvik
    from tarvik import _native

    # Python leaves SIGINT ignored when it started so (a background job of a
    # shell without job control): a Ctrl-C here must raise, as at a prompt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cancelled = []
    check = _native.check

    def watching(status, context=""):
        if status == _native.CANCELLED:
            cancelled.append(True)
        return check(status, context)

    _native.check = watching
    if kind == "knn":
        a = knn_ring(n)
        run = lambda: tarvik.sparse_similarity(a, workers=workers)  # noqa: E731
        key = lambda s: (s.indptr.tobytes(), s.indices.tobytes(), s.data.tobytes())  # noqa: E731
    else:
        a = random_dense(n)
        out = np.empty_like(a)
        run = lambda: tarvik.similarity(a, workers=workers, out=out)  # noqa: E731

        key = lambda m: m.tobytes()  # noqa: E731
    started = time.monotonic()
    want = key(run())
    print("full", time.monotonic() - started, flush=True)
    for line in sys.stdin:
        if not line.strip():
            break
        del cancelled[:]
        print("ready", flush=True)
        try:
            while True:
                run()
        except KeyboardInterrupt:
            caught = time.monotonic()
        same = key(run()) == want
        print("caught", caught, int(bool(cancelled)), int(same), flush=True)


def read_line(process, seconds: float = 300.0) -> str:
    """The child's next line; an AssertionError, not a hang, if none comes."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    assert ready, f"no word from the child in {seconds:.0f} s"
    return process.stdout.readline()


def interrupt(kind: str, n: int, workers: int, times: int, seed: int = 0, verbose: bool = False):
    """Runs the child and interrupts it `times` times; the list of
    (latency in seconds, cancelled, same bits after), and the child's
    uninterrupted call time."""
    import tarvik

    rng = random.Random(seed)
    root = str(pathlib.Path(tarvik.__file__).resolve().parent.parent)  # the package this process tests
    process = subprocess.Popen([sys.executable, __file__, "child", kind, str(n), str(workers)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env={**os.environ, "TARVIK_PACKAGE_ROOT": root})
    try:
        word, full = read_line(process).split()
        assert word == "full"
        full = float(full)
        results = []
        for _ in range(times):
            process.stdin.write("go\n")
            process.stdin.flush()
            assert read_line(process).split() == ["ready"]
            time.sleep(rng.uniform(0.0, 1.5 * full))
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
            word, caught, cancelled, same = read_line(process).split()
            assert word == "caught"
            results.append((float(caught) - sent, cancelled == "1", same == "1"))
            if verbose:
                print(f"{results[-1][0] * 1000:8.1f} ms  cancelled={results[-1][1]}  same bits after={results[-1][2]}",
                      flush=True)
        process.stdin.write("\n")
        process.stdin.flush()
        assert process.wait(60) == 0, f"the child ended with {process.returncode}"
        return results, full
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main() -> None:
    sys.path.insert(0, str(HERE.parent))
    if sys.argv[1] == "child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    kind, n, workers, times = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    results, full = interrupt(kind, n, workers, times, verbose=True)
    latencies = sorted(latency for latency, _, _ in results)
    print(f"{kind} n={n:,} workers={workers}: uninterrupted call {full:.3f} s; {times} interrupts, "
          f"KeyboardInterrupt after {latencies[0] * 1000:.1f}-{latencies[-1] * 1000:.1f} ms "
          f"(median {latencies[len(latencies) // 2] * 1000:.1f}), cancelled {sum(r[1] for r in results)}, "
          f"same bits after {sum(r[2] for r in results)} of {times}; cpu {os.cpu_count()} "
          f"affinity {len(os.sched_getaffinity(0))}")


if __name__ == "__main__":
    main()
