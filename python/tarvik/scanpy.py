"""The shared-neighbour similarity inside scanpy: from the kNN graph that
``sc.pp.neighbors`` leaves in an AnnData to a graph that ``sc.tl.leiden``
and ``sc.tl.umap`` take by its key.

    import scanpy as sc, tarvik.scanpy
    sc.pp.neighbors(adata, n_neighbors=15)
    tarvik.scanpy.shared_neighbours(adata, key_added="tarvik", workers=None)
    sc.tl.leiden(adata, neighbors_key="tarvik", flavor="igraph", n_iterations=2)

Needs anndata (the extra ``tarvik[scanpy]`` installs it with scanpy,
leidenalg and igraph); scanpy itself is not imported here.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

import numpy as np

from . import sparse_similarity
from ._extras import need


def _source(adata, neighbors_key: Optional[str]):
    """The distances key and the parameters of the kNN graph named by
    neighbors_key (None: sc.pp.neighbors' default, "neighbors")."""
    key = "neighbors" if neighbors_key is None else neighbors_key
    record = adata.uns.get(key)
    if record is None:
        if neighbors_key is None and "distances" in adata.obsp:
            return "distances", {}  # the distances without their record
        raise KeyError(f"no kNN graph in .uns[{key!r}]: run sc.pp.neighbors(adata"
                       + ("" if neighbors_key is None else f", key_added={key!r}") + ") first")
    distances_key = record.get("distances_key", "distances")
    if distances_key not in adata.obsp:
        raise KeyError(f".uns[{key!r}] names .obsp[{distances_key!r}], which is not there")
    return distances_key, dict(record.get("params", {}))


def _pattern(distances, name: str):
    """The kNN graph as tarvik reads it: every stored entry a neighbour,
    whatever its distance (zero, for duplicate points, included)."""
    import scipy.sparse

    if not scipy.sparse.issparse(distances):
        raise TypeError(f".obsp[{name!r}] is a {type(distances).__name__}, not a SciPy sparse matrix "
                        "as sc.pp.neighbors stores it")
    csr = distances.tocsr()
    ones = np.ones(csr.indices.shape[0], dtype=np.float64)
    return type(csr)((ones, csr.indices, csr.indptr), shape=csr.shape)


def shared_neighbours(adata, *, neighbors_key: Optional[str] = None, key_added: str = "tarvik",
                      top_k: Optional[int] = None, min_value: Optional[float] = None,
                      symmetric: bool = False, workers: Optional[int] = 1, copy: bool = False):
    """Stores the shared-neighbour similarity of an AnnData's kNN graph as
    a neighbours graph of its own.

    Reads the distances of ``adata.uns[neighbors_key]`` (by default those
    of ``sc.pp.neighbors``, ``adata.obsp["distances"]``): row p's stored
    entries are p's neighbours, whatever their distance, zero included,
    and p is its own neighbour, as in ``tarvik.sparse_similarity``. Writes

    - ``adata.obsp[key_added + "_connectivities"]``: the similarity,
      ``tarvik.sparse_similarity(pattern, top_k=top_k, min_value=min_value,
      symmetric=symmetric)`` of that pattern, bit for bit (CSR, columns sorted, no diagonal; a
      ``csr_array`` when the distances are a sparse array, else a
      ``csr_matrix``);
    - ``adata.uns[key_added]``: ``connectivities_key``, ``distances_key``
      (the distances it was read from) and ``params``: those of the kNN
      graph, with ``method`` "tarvik_shared_neighbours", ``source_key``,
      and ``top_k``, ``min_value`` and ``symmetric`` where given.

    so that ``sc.tl.leiden(adata, neighbors_key=key_added)`` and
    ``sc.tl.umap(adata, neighbors_key=key_added)`` use it (umap notes that
    the graph was not made by umap). ``top_k`` keeps each row's k largest
    values (the lower column among equals) and ``min_value`` those >= it;
    without either, every pair that shares a neighbour is kept, and the
    graph is symmetric. A graph cut by ``top_k`` is not, unless
    ``symmetric`` is true: then (p, q) is kept when q is among p's top k or
    p among q's, by the library's symmetric query (on its threads; it
    needs ``top_k``). ``workers``: threads, None for every core. Returns the AnnData when ``copy`` is true (the input untouched),
    else None.
    """
    anndata = need("anndata", module="tarvik.scanpy", extra="scanpy")
    if not isinstance(adata, anndata.AnnData):
        raise TypeError(f"adata must be an anndata.AnnData, not {type(adata).__name__}")
    if not isinstance(key_added, str) or not key_added:
        raise ValueError("key_added must be a non-empty string")
    distances_key, params = _source(adata, neighbors_key)
    similarity = sparse_similarity(_pattern(adata.obsp[distances_key], distances_key), top_k=top_k,
                                   min_value=min_value, symmetric=symmetric, workers=workers)
    if copy:
        adata = adata.copy()
    connectivities_key = key_added + "_connectivities"
    adata.obsp[connectivities_key] = similarity
    record: Dict[str, Any] = {
        "connectivities_key": connectivities_key,
        "distances_key": distances_key,
        "params": {**params, "method": "tarvik_shared_neighbours",
                   "source_key": "neighbors" if neighbors_key is None else neighbors_key},
    }
    # Only the cuts that were made: .uns is written to h5ad, which holds no None.
    if top_k is not None:
        record["params"]["top_k"] = top_k
    if min_value is not None:
        record["params"]["min_value"] = min_value
    if symmetric:
        record["params"]["symmetric"] = True
    adata.uns[key_added] = record
    return adata if copy else None
