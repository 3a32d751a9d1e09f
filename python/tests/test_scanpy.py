"""tarvik.scanpy on a small AnnData: the kNN graph that sc.pp.neighbors
leaves, its similarity stored as a neighbours graph, and Leiden and UMAP
run on it by its key. Needs scanpy (the extra tarvik[scanpy]); skipped
without it, except the message that names the extra."""

import sys

import numpy as np
import pytest

import tarvik
import tarvik.scanpy


def blobs_with_duplicates():
    """Three clusters of 60 points in 8 dimensions; 12 points repeat
    another exactly, so their stored kNN distance is 0."""
    rng = np.random.default_rng(7)
    centres = rng.normal(0.0, 6.0, (3, 8))
    labels = np.repeat(np.arange(3), 60)
    x = centres[labels] + rng.normal(0.0, 1.0, (180, 8))
    x[::15] = x[1::15]
    return x.astype(np.float32), labels


@pytest.fixture(scope="module")
def neighbours():
    sc = pytest.importorskip("scanpy")
    import anndata

    x, labels = blobs_with_duplicates()
    adata = anndata.AnnData(x)
    sc.pp.neighbors(adata, n_neighbors=10, use_rep="X", random_state=0)
    return sc, adata, labels


def same_bits(a, b):
    return (type(a) is type(b) and a.shape == b.shape and np.array_equal(a.indptr, b.indptr)
            and np.array_equal(a.indices, b.indices)
            and np.array_equal(a.data.view(np.uint64), b.data.view(np.uint64)))


def knn_pattern(distances):
    """The reference's reading: every stored entry of a row is a neighbour."""
    import scipy.sparse

    d = distances.tocsr()
    rows = np.repeat(np.arange(d.shape[0]), np.diff(d.indptr))
    return scipy.sparse.csr_matrix((np.ones(d.nnz), (rows, d.indices)), shape=d.shape)


@pytest.mark.parametrize("top_k, min_value, symmetric", [(None, None, False), (5, None, False), (None, 0.25, False),
                                                         (3, 0.1, False), (4, None, True), (2, 0.3, True)])
def test_stored_graph_is_the_similarity_of_the_knn_pattern(neighbours, top_k, min_value, symmetric):
    _, adata, _ = neighbours
    adata = adata.copy()
    distances = adata.obsp["distances"]
    assert (distances.data == 0).sum() >= 12  # the duplicates' neighbours are stored at distance 0
    tarvik.scanpy.shared_neighbours(adata, key_added="snn", top_k=top_k, min_value=min_value, symmetric=symmetric,
                                    workers=2)
    expected = tarvik.sparse_similarity(knn_pattern(distances), top_k=top_k, min_value=min_value,
                                        symmetric=symmetric)
    stored = adata.obsp["snn_connectivities"]
    assert same_bits(stored, expected)
    assert ((stored != stored.T).nnz == 0) == (symmetric or top_k is None)  # the kNN graph is not symmetric
    # Reading the distances as weights would drop the zero-distance neighbours.
    assert not same_bits(tarvik.sparse_similarity(distances, top_k=top_k, min_value=min_value, symmetric=symmetric),
                         expected)
    record = adata.uns["snn"]
    assert record["connectivities_key"] == "snn_connectivities"
    assert record["distances_key"] == "distances"
    params = record["params"]
    assert params["method"] == "tarvik_shared_neighbours" and params["n_neighbors"] == 10
    assert params.get("top_k") == top_k and params.get("min_value") == min_value
    assert params.get("symmetric", False) == symmetric


def test_leiden_and_umap_run_on_it_by_key(neighbours):
    sc, adata, labels = neighbours
    from sklearn.metrics import adjusted_rand_score

    adata = tarvik.scanpy.shared_neighbours(adata, key_added="snn", copy=True)
    sc.tl.leiden(adata, neighbors_key="snn", key_added="clusters", flavor="igraph", n_iterations=2,
                 random_state=0)
    assert adjusted_rand_score(labels, adata.obs["clusters"]) == 1.0
    assert adata.uns["clusters"]["params"]["random_state"] == 0
    sc.tl.umap(adata, neighbors_key="snn", random_state=0, maxiter=5)  # a few epochs: it runs
    assert adata.obsm["X_umap"].shape == (180, 2) and np.isfinite(adata.obsm["X_umap"]).all()


def test_another_source_key_and_copy(neighbours):
    sc, adata, _ = neighbours
    adata = adata.copy()
    sc.pp.neighbors(adata, n_neighbors=5, use_rep="X", key_added="five")
    out = tarvik.scanpy.shared_neighbours(adata, neighbors_key="five", copy=True)
    assert "tarvik" not in adata.uns and "tarvik_connectivities" not in adata.obsp
    assert out.uns["tarvik"]["distances_key"] == "five_distances"
    assert out.uns["tarvik"]["params"]["source_key"] == "five"
    assert same_bits(out.obsp["tarvik_connectivities"],
                     tarvik.sparse_similarity(knn_pattern(adata.obsp["five_distances"])))


def test_refusals(neighbours):
    _, adata, _ = neighbours
    import anndata

    bare = anndata.AnnData(np.zeros((4, 2), dtype=np.float32))
    cases = [
        (bare, {}, KeyError, r"run sc.pp.neighbors\(adata\) first"),
        (adata, {"neighbors_key": "nope"}, KeyError, r"key_added='nope'"),
        (adata, {"key_added": ""}, ValueError, "key_added"),
        (adata.X, {}, TypeError, "anndata.AnnData"),
        (adata, {"top_k": -1}, ValueError, "top_k"),
    ]
    dense = adata.copy()
    dense.obsp["distances"] = dense.obsp["distances"].toarray()
    cases.append((dense, {}, TypeError, "not a SciPy sparse matrix"))
    for data, keywords, error, message in cases:
        with pytest.raises(error, match=message):
            tarvik.scanpy.shared_neighbours(data, **keywords)


def test_without_anndata_the_message_names_the_extra(monkeypatch):
    import tarvik.scanpy

    monkeypatch.setitem(sys.modules, "anndata", None)  # import anndata now fails
    with pytest.raises(ImportError, match=r"tarvik.scanpy needs anndata.*pip install 'tarvik\[scanpy\]'"):
        tarvik.scanpy.shared_neighbours(object())
