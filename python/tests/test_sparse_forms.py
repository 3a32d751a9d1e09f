"""sparse_similarity's forms beyond the cuts: the graph's own edges, the
tie key of the top k and the symmetric top-k, bit for bit against a plain
filter and sort of the oracle's dense values."""

import numpy as np
import pytest
import scipy.sparse as sp

import oracle
import tarvik


def asymmetric(n=60, seed=4):
    """Each row's own random neighbours (so N(p) is not symmetric), a few
    rows with none, and equal values in many rows."""
    rng = np.random.default_rng(seed)
    a = (rng.random((n, n)) < 0.08).astype(np.float64)
    a[:3] = 0.0
    a[:, :3] = 0.0
    return sp.csr_matrix(a)


def plain(a, top_k=None, min_value=None, keys=None, edges_only=False, symmetric=False):
    """The rows as sets of (p, q) -> value, cut in the order of the library."""
    s = oracle.dense(a)
    sets = oracle.neighbour_sets(a)
    n = s.shape[0]
    kept = {}
    for p in range(n):
        row = [q for q in range(n) if q != p and (q in sets[p] if edges_only else s[p, q] > 0)]
        if min_value is not None:
            row = [q for q in row if s[p, q] >= min_value]
        if top_k is not None:
            row = sorted(row, key=lambda q: (-s[p, q], q if keys is None else keys[q], q))[:top_k]
        kept.update({(p, q): s[p, q] for q in row})
    if symmetric and (top_k is not None or edges_only):
        kept.update({(q, p): s[q, p] for (p, q) in list(kept)})
    return kept


def entries(result):
    coo = result.tocoo()
    return {(int(p), int(q)): v for p, q, v in zip(coo.row, coo.col, coo.data)}


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("form", [
    dict(edges_only=True), dict(edges_only=True, top_k=2, min_value=0.1),
    dict(top_k=1), dict(top_k=1, keys="reversed"), dict(top_k=3, keys="coarse"),
    dict(top_k=2, symmetric=True), dict(top_k=2, symmetric=True, keys="reversed", edges_only=True),
    dict(edges_only=True, symmetric=True),
])
def test_forms_give_the_oracles_bits(form, workers):
    a = asymmetric()
    n = a.shape[0]
    keys = {None: None, "reversed": np.arange(n)[::-1].copy(), "coarse": np.arange(n) // 4}[form.pop("keys", None)]
    got = tarvik.sparse_similarity(a, workers=workers, tie_key=keys, **form)
    assert got.has_sorted_indices
    want = plain(a, keys=keys, **form)
    assert entries(got).keys() == want.keys()
    assert all(np.float64(v).tobytes() == np.float64(want[pq]).tobytes() for pq, v in entries(got).items())


def test_forms_change_the_result():
    a = asymmetric()
    assert tarvik.sparse_similarity(a, top_k=2, symmetric=True).nnz > tarvik.sparse_similarity(a, top_k=2).nnz
    assert tarvik.sparse_similarity(a, edges_only=True).nnz < tarvik.sparse_similarity(a).nnz
    ring = sp.csr_matrix(np.roll(np.eye(12), 1, axis=1) + np.roll(np.eye(12), -1, axis=1))
    # Row 5's best two, columns 4 and 6, tie: the lower column, or the lower key.
    assert tarvik.sparse_similarity(ring, top_k=1)[5].indices.tolist() == [4]
    assert tarvik.sparse_similarity(ring, top_k=1, tie_key=np.arange(12)[::-1])[5].indices.tolist() == [6]


@pytest.mark.parametrize("keywords, error, text", [
    (dict(symmetric=True, top_k=2, rows=(0, 5)), ValueError, "whole graph"),
    (dict(edges_only=1), TypeError, "edges_only"),
    (dict(symmetric="yes"), TypeError, "symmetric"),
    (dict(top_k=1, tie_key=np.arange(5)), ValueError, "tie_key"),
    (dict(top_k=1, tie_key=np.linspace(0, 1, 60)), TypeError, "tie_key"),
    (dict(top_k=1, tie_key=np.full(60, 2**31)), ValueError, "tie_key"),
])
def test_bad_forms_are_refused(keywords, error, text):
    with pytest.raises(error, match=text):
        tarvik.sparse_similarity(asymmetric(), **keywords)
