"""The dense similarity of a kNN graph written to a Zarr array, block by
block, by the Dask workers that computed the blocks: the result never
passes through this process, so it may be larger than its memory.

    VENV/bin/python examples/dask_zarr.py [--n 10000] [--out similarity.zarr]
                                          [--scheduler tcp://HOST:8786]

Without --scheduler it starts a LocalCluster of 4 worker processes. With
it, the workers of that scheduler (`dask scheduler`, `dask worker ADDRESS`
on each machine, tarvik installed on each) do the work, and --out must be a
folder that every worker can write to. Needs Debian's python3-dask,
python3-distributed and python3-zarr (or dask, distributed, zarr from
PyPI).
"""

import argparse

import numpy as np

import tarvik
import tarvik.dask


def knn_ring(n, k, seed=0):
    """Each vertex's k neighbours, picked at random among its 64 nearest
    on a ring, as the symmetric adjacency."""
    rng = np.random.default_rng(seed)
    offsets = np.concatenate([np.arange(-32, 0), np.arange(1, 33)])
    picks = np.argsort(rng.random((n, offsets.size)), axis=1)[:, :k]
    a = tarvik.from_neighbours((np.arange(n)[:, None] + offsets[picks]) % n)
    return a.maximum(a.T)


def write_block(block, r0, r1, path):
    """On the worker that holds the block: rows r0 .. r1 into the array."""
    import zarr

    zarr.open_array(path, mode="r+")[r0:r1] = block
    return r1 - r0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=10_000,
                        help="vertices (default 10,000: 800 MB of result before compression)")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--rows-per-block", type=int, default=500, help="also the Zarr chunk's rows")
    parser.add_argument("--out", default="similarity.zarr")
    parser.add_argument("--scheduler", help="address of a running dask scheduler")
    args = parser.parse_args()

    import distributed
    import zarr

    cluster = None if args.scheduler else distributed.LocalCluster(n_workers=4, threads_per_worker=1)
    with distributed.Client(args.scheduler or cluster) as client:
        adjacency = knn_ring(args.n, args.k)
        # Blocks on chunk bounds, so that no two workers write one chunk.
        zarr.open_array(args.out, mode="w", shape=(args.n, args.n), chunks=(args.rows_per_block, args.n),
                        dtype="f8")
        with tarvik.dask.scatter_graph(adjacency, client=client) as graph:
            blocks = tarvik.dask.similarity_blocks(graph, client=client, dense=True,
                                                   rows_per_block=args.rows_per_block)
            writes = [client.submit(write_block, future, r0, r1, args.out) for r0, r1, future in blocks]
            rows = sum(client.gather(writes))
        print(f"{args.out}: {rows} rows of {args.n} in {len(blocks)} blocks")
        # A spot check against the one-machine call.
        check = np.asarray(zarr.open_array(args.out, mode="r")[:3])
        want = tarvik.sparse_similarity(adjacency, rows=(0, 3)).toarray()
        print("rows 0-2 as tarvik.sparse_similarity gives them:", np.array_equal(check, want))
    if cluster is not None:
        cluster.close()


if __name__ == "__main__":  # worker processes are spawned: keep the work here
    main()
