"""A locality order of a graph's vertices, with which the pieces of a
partitioned graph (tarvik.dask.scatter_graph(..., partitions=P)) keep thin
halos."""

from __future__ import annotations

import numpy as np

from ._adjacency import Dense, read_adjacency, scipy_sparse


def reorder(adjacency) -> np.ndarray:
    """A permutation of the vertices (int64, perm[i] is the old id of new
    vertex i): reverse Cuthill-McKee of the symmetrised neighbour structure
    (entries > 0), which keeps neighbours at nearby ids. Apply it as
    a[perm][:, perm]; the result's row i and column j are then vertices
    perm[i] and perm[j], and top-k ties among equal values go to the lower
    new id."""
    sparse = scipy_sparse()
    from scipy.sparse.csgraph import reverse_cuthill_mckee

    graph = read_adjacency(adjacency)
    if isinstance(graph, Dense):
        graph = read_adjacency(sparse.csr_matrix(graph.matrix))
    n, indptr, indices = graph.n, graph.indptr, graph.indices
    entries = int(indptr[-1])
    rows = np.repeat(np.arange(n, dtype=np.int32), np.diff(indptr))
    keep = np.ones(entries, bool) if graph.values is None else graph.values[:entries] > 0
    structure = sparse.csr_matrix((np.ones(int(keep.sum()), np.int8), (rows[keep], indices[:entries][keep])),
                                  shape=(n, n))
    return np.asarray(reverse_cuthill_mckee((structure + structure.T).tocsr(), symmetric_mode=True), np.int64)
