"""Peak memory of each program on the kNN graph (n = 1,000,000, k = 15,
symmetrised), each in a process of its own: SciPy's product A1 @ A1.T, and
tarvik.sparse_similarity(top_k=15) with one worker and with several; then
the full sparse result of the random graph (n = 100,000, mean degree 16)
with several workers, against its budget: the result's bytes, twice the
input CSR's bytes and 64 MiB.

    /usr/bin/python3 bench/python/peak_memory.py [--workers 8] [--full-only]

The graph is made once and saved to a temporary .npz that every process
loads; each reports its peak resident size (VmHWM) and its resident size
once the graph is loaded, so that the difference is the program's own.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(HERE.parents[1] / "python"))


def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))


def run_one(program, path, workers, full=False):
    import numpy as np
    import scipy.sparse as sp

    import tarvik
    import workloads

    with np.load(path) as saved:
        a = sp.csr_matrix((saved["data"], saved["indices"], saved["indptr"]), shape=tuple(saved["shape"]))
    tarvik.similarity(np.ones((2, 2)))  # the libraries loaded before the baseline
    baseline = status("VmRSS")
    if program == "scipy":
        a1 = workloads.with_identity(a)
        result = a1 @ a1.T
    else:
        result = tarvik.sparse_similarity(a, top_k=None if full else 15, workers=workers)
    result_bytes = result.data.nbytes + result.indices.nbytes + result.indptr.nbytes
    print(f"{status('VmHWM')} {baseline} {result.nnz} {result_bytes}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--run", nargs=2, metavar=("PROGRAM", "NPZ"), help=argparse.SUPPRESS)
    parser.add_argument("--full", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--full-only", action="store_true", help="only the random graph's full result")
    args = parser.parse_args()
    if args.run:
        run_one(args.run[0], args.run[1], args.workers, args.full)
        return
    if args.full_only:
        full_result(args.workers)
        return
    import numpy as np

    import workloads

    a = workloads.knn_ring(1_000_000, 15)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "knn.npz")
        np.savez(path, data=a.data, indices=a.indices, indptr=a.indptr, shape=np.array(a.shape))
        input_bytes = a.data.nbytes + a.indices.nbytes + a.indptr.nbytes
        del a
        print(f"<!-- kNN graph as CSR: {input_bytes / 2**20:.0f} MiB -->")
        print("| program | peak RSS | of which after the graph was loaded | entries |")
        print("|---|---|---|---|")
        for name, program, workers in [("SciPy A1 @ A1.T", "scipy", 1),
                                       ("tarvik.sparse_similarity(top_k=15), workers=1", "tarvik", 1),
                                       (f"tarvik.sparse_similarity(top_k=15), workers={args.workers}", "tarvik",
                                        args.workers)]:
            peak, baseline, entries, _ = measure(path, program, workers)
            print(f"| {name} | {peak / 2**20:.0f} MiB | {(peak - baseline) / 2**20:.0f} MiB | {entries:,} |",
                  flush=True)
    full_result(args.workers)


def measure(path, program, workers, full=False):
    command = [sys.executable, __file__, "--workers", str(workers), "--run", program, path] + (["--full"] if full
                                                                                               else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return tuple(map(int, out[-4:]))


def full_result(workers):
    """The random graph's full result: the high-water mark less the resident
    size once the input is loaded, against the budget."""
    import numpy as np

    import workloads

    a = workloads.random_graph(100_000, 16)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "random.npz")
        np.savez(path, data=a.data, indices=a.indices, indptr=a.indptr, shape=np.array(a.shape))
        input_bytes = a.data.nbytes + a.indices.nbytes + a.indptr.nbytes
        del a
        peak, baseline, entries, result_bytes = measure(path, "tarvik", workers, full=True)
    budget = result_bytes + 2 * input_bytes + (64 << 20)
    used = peak - baseline
    print()
    print("| workload | peak less the loaded input | budget: result + 2 x input + 64 MiB | met |")
    print("|---|---|---|---|")
    print(f"| sparse_similarity, random n=100,000, mean degree 16, full result ({entries:,} entries), "
          f"workers={workers} | {used / 2**20:.0f} MiB | {result_bytes / 2**20:.0f} + 2 x {input_bytes / 2**20:.0f}"
          f" + 64 = {budget / 2**20:.0f} MiB | {'yes' if used <= budget else 'no'} |", flush=True)


if __name__ == "__main__":
    main()
