"""The top-k similarities of a kNN graph written as one SciPy .npz file per
block of rows, each by the Dask worker that computed it, with an index of
the blocks: a sparse result that is never gathered in one process.

    VENV/bin/python examples/dask_blocks.py [--n 1000000] [--top-k 15]
                                            [--out similarity_blocks]
                                            [--scheduler tcp://HOST:8786]

Without --scheduler it starts a LocalCluster of 4 worker processes. With
it, the workers of that scheduler do the work, and --out must be a folder
that every worker can write to. The blocks are balanced by counting work;
the index (index.txt: r0 r1 file per line) says which rows each file
holds. scipy.sparse.load_npz reads a file back, scipy.sparse.vstack joins
them.
"""

import argparse
import os

import numpy as np

import tarvik
import tarvik.dask


def knn_ring(n, k, seed=0):
    """Each vertex's k neighbours, picked at random among its 64 nearest
    on a ring, as the symmetric adjacency."""
    rng = np.random.default_rng(seed)
    offsets = np.concatenate([np.arange(-32, 0), np.arange(1, 33)])
    picks = np.empty((n, k), dtype=np.int64)
    for start in range(0, n, 1 << 16):  # in slices, to keep the draw small
        stop = min(n, start + (1 << 16))
        picks[start:stop] = np.argsort(rng.random((stop - start, offsets.size)), axis=1)[:, :k]
    a = tarvik.from_neighbours((np.arange(n)[:, None] + offsets[picks]) % n)
    return a.maximum(a.T)


def write_block(block, path):
    """On the worker that holds the block."""
    import scipy.sparse

    scipy.sparse.save_npz(path, block)
    return block.nnz


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--top-k", type=int, default=15)
    parser.add_argument("--out", default="similarity_blocks")
    parser.add_argument("--scheduler", help="address of a running dask scheduler")
    args = parser.parse_args()

    import distributed

    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    cluster = None if args.scheduler else distributed.LocalCluster(n_workers=4, threads_per_worker=1)
    with distributed.Client(args.scheduler or cluster) as client:
        adjacency = knn_ring(args.n, args.k)
        with tarvik.dask.scatter_graph(adjacency, client=client) as graph:
            blocks = tarvik.dask.similarity_blocks(graph, client=client, top_k=args.top_k)
            names = [f"rows_{r0:010d}_{r1:010d}.npz" for r0, r1, _ in blocks]
            writes = [client.submit(write_block, future, os.path.join(out, name))
                      for (r0, r1, future), name in zip(blocks, names)]
            entries = sum(client.gather(writes))
        with open(os.path.join(out, "index.txt"), "w") as index:
            for (r0, r1, _), name in zip(blocks, names):
                index.write(f"{r0} {r1} {name}\n")
        print(f"{out}: {len(blocks)} blocks, {entries:,} entries for {args.n:,} rows")
    if cluster is not None:
        cluster.close()


if __name__ == "__main__":  # worker processes are spawned: keep the work here
    main()
