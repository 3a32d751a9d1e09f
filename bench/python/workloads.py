"""The graphs of the Python benchmarks, from fixed seeds.

random_graph(n, degree): n vertices, about n * degree / 2 distinct
    undirected edges between uniformly random pairs (mean degree about
    `degree`), as float64 CSR with values 1.0.
knn_ring(n, k): each vertex picks k distinct neighbours at random among its
    64 nearest on a ring (offsets -32 .. -1 and 1 .. 32), as the kNN graphs
    of embeddings do; tarvik.from_neighbours gives the directed graph, and
    its union with the transpose the symmetric one (mean degree about 25 for
    k = 15).
half_dense(n): a dense float64 matrix, each entry 1.0 with probability 1/2.
mixture_knn(n, d, components): the exact kNN graph (k = 15, self excluded)
    of n points in d dimensions drawn around `components` centres (centres
    from N(0, 3^2) per coordinate, unit spread around them), symmetrised as
    knn_ring is; its neighbour indices are cached under build/bench-cache.
"""

from __future__ import annotations

import pathlib

import numpy as np
import scipy.sparse as sp

import tarvik


def random_graph(n: int, degree: float, seed: int = 1) -> sp.csr_matrix:
    rng = np.random.default_rng(seed)
    edges = int(n * degree / 2)
    p = rng.integers(0, n, edges)
    q = rng.integers(0, n, edges)
    keep = p != q
    p, q = p[keep], q[keep]
    a = sp.coo_matrix((np.ones(2 * p.size), (np.concatenate([p, q]), np.concatenate([q, p]))), shape=(n, n))
    a = a.tocsr()
    a.data[:] = 1.0  # duplicates summed by tocsr, then made 1.0 again
    return a


RING_OFFSETS = np.concatenate([np.arange(-32, 0), np.arange(1, 33)])


def knn_ring_indices(n: int, k: int, seed: int = 1, chunk: int = 1 << 17) -> np.ndarray:
    """(n, k) neighbour indices: k distinct picks of the 64 ring offsets."""
    rng = np.random.default_rng(seed)
    out = np.empty((n, k), dtype=np.int64)
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        picks = np.argpartition(rng.random((stop - start, RING_OFFSETS.size), dtype=np.float32), k, axis=1)[:, :k]
        out[start:stop] = (np.arange(start, stop)[:, None] + RING_OFFSETS[picks]) % n
    return out


def knn_ring(n: int, k: int, seed: int = 1) -> sp.csr_matrix:
    a = tarvik.from_neighbours(knn_ring_indices(n, k, seed))
    return a.maximum(a.T).tocsr()


CACHE = pathlib.Path(__file__).resolve().parents[2] / "build" / "bench-cache"


def mixture_labelled(n: int, d: int = 30, components: int = 20, seed: int = 0):
    """The mixture's points and the component each was drawn from."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 3.0, (components, d))
    labels = rng.integers(0, components, n)
    return centres[labels] + rng.normal(0.0, 1.0, (n, d)), labels


def mixture_points(n: int, d: int = 30, components: int = 20, seed: int = 0) -> np.ndarray:
    return mixture_labelled(n, d, components, seed)[0]


def mixture_knn_indices(n: int, d: int = 30, components: int = 20, seed: int = 0, k: int = 15) -> np.ndarray:
    """(n, k) exact nearest neighbours of each point, itself excluded, by
    scikit-learn's brute-force search; cached."""
    path = CACHE / f"mixture_knn_{n}_{d}_{components}_{seed}_{k}.npy"
    if path.exists():
        return np.load(path)
    from sklearn.neighbors import NearestNeighbors

    x = mixture_points(n, d, components, seed)
    found = NearestNeighbors(n_neighbors=k + 1, algorithm="brute").fit(x).kneighbors(x, return_distance=False)
    # Each point's own index is among its k + 1 (distance 0); drop it, or
    # the last where a duplicate point took its place.
    own = found == np.arange(n)[:, None]
    own[~own.any(axis=1), k] = True
    out = found[~own].reshape(n, k)
    CACHE.mkdir(parents=True, exist_ok=True)
    np.save(path, out)
    return out


def mixture_knn(n: int = 200_000, d: int = 30, components: int = 20, seed: int = 0) -> sp.csr_matrix:
    a = tarvik.from_neighbours(mixture_knn_indices(n, d, components, seed))
    return a.maximum(a.T).tocsr()


def half_dense(n: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.random((n, n)) < 0.5).astype(np.float64)


def with_identity(a: sp.csr_matrix) -> sp.csr_matrix:
    """A1 = A + I as float64 CSR: SciPy's yardstick A1 @ A1.T counts the
    shared neighbours of every pair, each vertex its own neighbour."""
    return (a + sp.identity(a.shape[0], dtype=np.float64, format="csr")).tocsr()
