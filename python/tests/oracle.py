"""The similarity worked out from its definition, as the tests' oracle.

Nothing of tarvik is called here. N(p) is a Python set read from the
matrix or from the stored entries of a sparse one (q is in N(p) when an
entry (p, q) is > 0, p always is), and each score is written out in plain
Python floats:

    k = |N(p) & N(q)|, t = 2k
    d_p = t + (|N(p)| - k) + 1,  d_q = t + (|N(q)| - k) + 1
    s(p, q) = (t / d_p) * (t / d_q)     the two quotients first
    s(p, p) = +0.0

Python's float division and product run in the calling thread's rounding
mode, as the library's do in the environment it is given.
"""

from __future__ import annotations

from typing import List, Optional, Set, Tuple

import numpy as np

Sets = List[Set[int]]


def neighbour_sets(adjacency) -> Sets:
    """N(p) for every p, from a dense array (row p) or a scipy.sparse
    matrix or array (the stored entries of row p, duplicates included)."""
    if isinstance(adjacency, np.ndarray):
        sets = []
        for p, row in enumerate(np.asarray(adjacency).tolist()):
            sets.append({q for q, x in enumerate(row) if x > 0} | {p})
        return sets
    n = adjacency.shape[0]
    sets = [{p} for p in range(n)]
    if adjacency.format == "csr":
        indptr, indices, data = (a.tolist() for a in (adjacency.indptr, adjacency.indices, adjacency.data))
        for p in range(n):
            for j in range(indptr[p], indptr[p + 1]):
                if data[j] > 0:
                    sets[p].add(indices[j])
        return sets
    coo = adjacency.tocoo()  # every stored entry, duplicates as stored
    for p, q, x in zip(coo.row.tolist(), coo.col.tolist(), coo.data.tolist()):
        if x > 0:
            sets[p].add(q)
    return sets


def score(n_p: Set[int], n_q: Set[int]) -> float:
    k = len(n_p & n_q)
    t = 2 * k
    d_p = t + (len(n_p) - k) + 1
    d_q = t + (len(n_q) - k) + 1
    return (float(t) / float(d_p)) * (float(t) / float(d_q))


def dense(adjacency) -> np.ndarray:
    """The n x n result; pairs that share no neighbour score +0.0, as
    the formula gives them."""
    sets = neighbour_sets(adjacency)
    n = len(sets)
    holders: dict = {}
    for q, members in enumerate(sets):
        for r in members:
            holders.setdefault(r, []).append(q)
    s = np.zeros((n, n))
    for p in range(n):
        partners = set()
        for r in sets[p]:
            partners.update(holders[r])
        partners.discard(p)
        for q in partners:
            s[p, q] = score(sets[p], sets[q])
    return s


def sparse_rows(s: np.ndarray, r0: int, r1: int, top_k: Optional[int] = None,
                min_value: Optional[float] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Rows r0 .. r1 - 1 of the dense result s as (indptr, indices,
    values): the off-diagonal values > 0, then those >= min_value, then the
    top_k largest with the lower column first among equals; columns
    ascending."""
    indptr, indices, values = [0], [], []
    for p in range(r0, r1):
        row = s[p].tolist()
        kept = [q for q, x in enumerate(row) if x > 0 and q != p]
        if min_value is not None:
            kept = [q for q in kept if row[q] >= min_value]
        if top_k is not None:
            kept = sorted(sorted(kept, key=lambda q: (-row[q], q))[:top_k])
        indices.extend(kept)
        values.extend(row[q] for q in kept)
        indptr.append(len(indices))
    return np.array(indptr), np.array(indices, dtype=np.int64), np.array(values, dtype=np.float64)


# Worked by hand: (adjacency, pairs (p, q), the double s(p, q)).
HAND_WORKED = [
    # N(0) = N(1) = {0, 1}: k = 2, t = 4, d = 5 each: 0.8 * 0.8.
    ("pair", [[0.0, 1.0], [1.0, 0.0]], (0, 1), 0.6400000000000001),
    # N(0) = {0, 1}, N(1) = {1}: k = 1, t = 2, d_0 = 4, d_1 = 3: 0.5 * (2/3).
    ("one way", [[0.0, 1.0], [0.0, 0.0]], (0, 1), 0.3333333333333333),
    # The path 0-1-2: N(0) = {0, 1}, N(1) = {0, 1, 2}, N(2) = {1, 2}.
    ("path, ends and middle", [[0, 1, 0], [1, 0, 1], [0, 1, 0]], (0, 1), 0.5333333333333333),  # 0.8 * (4/6)
    ("path, two ends", [[0, 1, 0], [1, 0, 1], [0, 1, 0]], (0, 2), 0.25),                      # 0.5 * 0.5
]
