"""Graphs for the tests of the graph functions, and the references they are
compared with: the oracle's dense result (oracle.py, which calls nothing of
tarvik) and its rows, filtered, for the sparse forms."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

import oracle

SPECIAL_VALUES = np.array([0.0, -0.0, -1.0, np.nan, -np.inf, -5e-324, 5e-324, 1e-300, np.inf, 2.0])


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def sparse_reference(dense: np.ndarray, r0: int, r1: int, top_k=None, min_value=None):
    """Rows r0 .. r1 of the dense result as (indptr, indices, values)."""
    return oracle.sparse_rows(dense, r0, r1, top_k, min_value)


def assert_same_csr(got, want_indptr, want_indices, want_values, shape):
    assert sp.isspmatrix_csr(got)
    assert got.shape == shape
    assert got.indptr.dtype == got.indices.dtype == np.int32
    assert np.array_equal(got.indptr, want_indptr)
    assert np.array_equal(got.indices, want_indices)
    assert np.array_equal(bits(got.data), bits(want_values))


# ---------------------------------------------------------------------------
# The graphs: each a function of a seed that returns a scipy.sparse matrix or
# a dense array, as users give them.

def random_symmetric(seed, n=300, degree=8):
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=degree / n / 2, random_state=rng, format="csr")
    a.data[:] = 1.0
    return (a + a.T).tocsr()


def random_directed(seed, n=257, degree=6):
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=degree / n, random_state=rng, format="csr")
    a.data = rng.random(a.nnz) + 0.5
    return a


def power_law(seed, n=400):
    """Chung-Lu: pair (p, q) with probability w_p w_q / sum(w), weights a
    power law, so that a few hubs meet most vertices."""
    rng = np.random.default_rng(seed)
    w = (np.arange(1, n + 1) ** -0.8) * n ** 0.8 * 1.5
    p = np.minimum(np.outer(w, w) / w.sum(), 1.0)
    upper = np.triu(rng.random((n, n)) < p, 1)
    return sp.csr_matrix((upper | upper.T).astype(np.float64))


def half_dense(seed, n=200):
    rng = np.random.default_rng(seed)
    a = np.where(rng.random((n, n)) < 0.5, rng.random((n, n)) + 0.25, 0.0)
    return a  # dense, asymmetric


def specials_dense(seed, n=130):
    """Zeros of both signs, negatives, NaN, infinities and denormals among
    the positive entries."""
    rng = np.random.default_rng(seed)
    a = np.where(rng.random((n, n)) < 0.2, rng.random((n, n)) + 0.01, 0.0)
    special = rng.random((n, n)) < 0.15
    a[special] = rng.choice(SPECIAL_VALUES, size=int(special.sum()))
    return a


def messy_csr(seed, n=150, entries=1200):
    """CSR as hand-made files give it: unsorted rows, duplicates (of which
    sometimes only one is > 0), self-loops, explicit zeros, negatives and
    NaN among the values."""
    rng = np.random.default_rng(seed)
    row = rng.integers(0, n, entries)
    col = rng.integers(0, n, entries)
    row[:40], col[:40] = np.arange(40), np.arange(40)                   # self-loops
    row[40:140], col[40:140] = row[140:240], col[140:240]               # duplicates
    values = rng.choice(np.append(SPECIAL_VALUES, [0.5, 1.0, 3.0, 1.0]), entries)
    order = rng.permutation(entries)                                     # unsorted
    row, col, values = row[order], col[order], values[order]
    sort = np.argsort(row, kind="stable")
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(row, minlength=n), out=indptr[1:])
    a = sp.csr_matrix((values[sort], col[sort].astype(np.int32), indptr), shape=(n, n))
    assert not a.has_sorted_indices or not a.has_canonical_format
    return a


def star(seed, n=120):
    """One hub adjacent to all, a few other edges."""
    rng = np.random.default_rng(seed)
    a = np.zeros((n, n))
    a[0, 1:] = a[1:, 0] = 1.0
    extra = rng.integers(1, n, (40, 2))
    a[extra[:, 0], extra[:, 1]] = 1.0
    return sp.csr_matrix(a)


def tiny(seed):
    return [np.zeros((0, 0)), np.zeros((1, 1)), np.array([[0.0, 1.0], [0.0, 0.0]]), np.ones((3, 3)),
            np.zeros((4, 4))][seed % 5]


GRAPHS = {
    "symmetric": random_symmetric,
    "directed": random_directed,
    "power_law": power_law,
    "half_dense": half_dense,
    "specials": specials_dense,
    "messy_csr": messy_csr,
    "star": star,
}


def reference(adjacency) -> np.ndarray:
    """The oracle's dense result for the graph."""
    return oracle.dense(adjacency)
