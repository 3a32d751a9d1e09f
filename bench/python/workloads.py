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
"""

from __future__ import annotations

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


def half_dense(n: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.random((n, n)) < 0.5).astype(np.float64)


def with_identity(a: sp.csr_matrix) -> sp.csr_matrix:
    """A1 = A + I as float64 CSR: SciPy's yardstick A1 @ A1.T counts the
    shared neighbours of every pair, each vertex its own neighbour."""
    return (a + sp.identity(a.shape[0], dtype=np.float64, format="csr")).tocsr()
