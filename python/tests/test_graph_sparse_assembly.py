"""How the blocks of a sparse query with several workers are put together:
with top_k, into slots sized by its bound while the other blocks are still
counted; without, or where the bound does not fit int32 indices, after all
of them. Both give the same rows."""

import numpy as np
import pytest

import tarvik
import tarvik._graph as graph_module
from graphs import GRAPHS, bits, reference, sparse_reference


@pytest.mark.parametrize("name", ["power_law", "symmetric", "half_dense"])
@pytest.mark.parametrize("top_k, min_value", [(2, None), (5, 0.2), (0, None), (10**6, None)])
def test_both_assemblies_give_the_exports_rows(monkeypatch, name, top_k, min_value):
    adjacency = GRAPHS[name](3)
    want = reference(adjacency)
    n = want.shape[0]
    indptr, indices, values = sparse_reference(want, 0, n, top_k, min_value)
    slots = []
    monkeypatch.setattr(graph_module, "rows_into_slots",
                        lambda *a, _f=graph_module.rows_into_slots: slots.append(_f(*a)) or slots[-1])
    slotted = tarvik.sparse_similarity(adjacency, top_k=top_k, min_value=min_value, workers=3)
    assert len(slots) == 1 and slots[0] is slotted and slotted.indices.dtype == np.int32
    # A bound past int32 leaves the slots aside (the blocks are then put
    # together after, in int64, which SciPy may narrow again).
    monkeypatch.setattr(graph_module, "INT32_MAX", 0)
    calls = []
    monkeypatch.setattr(graph_module, "csr_from_native",
                        lambda *a, _f=graph_module.csr_from_native: calls.append(1) or _f(*a))
    after = tarvik.sparse_similarity(adjacency, top_k=top_k, min_value=min_value, workers=3)
    assert calls == [1]
    for got in (slotted, after):
        assert got.shape == (n, n) and got.has_canonical_format
        assert np.array_equal(got.indptr, indptr)
        assert np.array_equal(got.indices, indices)
        assert np.array_equal(bits(got.data), bits(values))
