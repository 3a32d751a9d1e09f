"""Every query form of the graph functions against the oracle (oracle.py),
bit for bit: dense, sparse, row ranges, top-k, threshold,
and workers, on symmetric, directed, power-law, half-dense graphs, special
values, messy CSR, a hub and the tiny orders."""

import contextlib
import ctypes
import ctypes.util
import mmap
import platform

import numpy as np
import pytest
import scipy.sparse as sp

import oracle
import tarvik
from graphs import GRAPHS, assert_same_csr, bits, power_law, random_symmetric, reference, sparse_reference, tiny

CASES = [(name, seed) for name in GRAPHS for seed in (1, 2)]


@pytest.fixture(scope="module", params=CASES, ids=[f"{name}-{seed}" for name, seed in CASES])
def case(request):
    name, seed = request.param
    adjacency = GRAPHS[name](seed)
    return adjacency, reference(adjacency)


def layouts(adjacency):
    """The same graph in the forms users give: dense C and Fortran order,
    and the sparse formats (duplicates kept: COO keeps them as stored)."""
    if isinstance(adjacency, np.ndarray):
        yield "C", adjacency
        yield "F", np.asfortranarray(adjacency)
        yield "csr", sp.csr_matrix(adjacency)  # zeros dropped, the rest stored
    else:
        yield "csr", adjacency
        yield "csr_array", sp.csr_array(adjacency)
        yield "csc", adjacency.tocsc()
        yield "coo", adjacency.tocoo()
        wide = adjacency.copy()
        wide.indices, wide.indptr = wide.indices.astype(np.int64), wide.indptr.astype(np.int64)
        yield "csr_int64", wide


@pytest.mark.parametrize("workers", [1, 3, None])
def test_dense_similarity_is_the_oracles(case, workers):
    adjacency, want = case
    for layout, given in layouts(adjacency):
        before = given.copy()
        got = tarvik.similarity(given, workers=workers)
        assert got.shape == want.shape and got.dtype == np.float64
        assert np.array_equal(bits(got), bits(want)), layout
        if isinstance(given, np.ndarray):
            assert np.array_equal(bits(given), bits(before)), f"{layout}: the input changed"


def test_dense_similarity_into_out_and_in_place(case):
    adjacency, want = case
    n = want.shape[0]
    for workers in (1, 4):
        for order in "CF":
            out = np.full((n, n), np.nan, order=order)
            assert tarvik.similarity(adjacency, workers=workers, out=out) is out
            assert np.array_equal(bits(out), bits(want)), (workers, order)
        if isinstance(adjacency, np.ndarray):
            for order in "CF":  # the input itself as out: read in full first
                a = np.array(adjacency, order=order)
                assert tarvik.similarity(a, workers=workers, out=a) is a
                assert np.array_equal(bits(a), bits(want)), (workers, order)
            a = np.array(adjacency, order="C")
            tarvik.similarity(a, workers=workers, out=a.T)  # the same buffer, Fortran order
            assert np.array_equal(bits(a), bits(want))


def test_a_large_new_result_is_fresh_mapped_memory():
    # Past 64 MiB the result is mapped afresh (huge pages asked for) and only
    # the entries that change are written: the rest must read +0.0.
    a = random_symmetric(3, n=3000, degree=6)
    want = reference(a)
    for workers in (1, 4):
        got = tarvik.similarity(a, workers=workers)
        base = got
        while isinstance(base, np.ndarray):
            base = base.base
        assert isinstance(base, memoryview) and isinstance(base.obj, mmap.mmap)
        assert got.flags.c_contiguous and got.flags.writeable and got.shape == (3000, 3000)
        assert np.array_equal(bits(got), bits(want)), workers


def test_in_place_export_wrapper_is_the_oracles(case):
    adjacency, want = case
    if isinstance(adjacency, np.ndarray):
        a = adjacency.copy()
        assert tarvik.chua_like_norm(a) is a
        assert np.array_equal(bits(a), bits(want))


@pytest.mark.parametrize("workers", [1, 4])
def test_sparse_similarity_is_the_oracles(case, workers):
    adjacency, want = case
    n = want.shape[0]
    full = sparse_reference(want, 0, n)
    for layout, given in layouts(adjacency):
        got = tarvik.sparse_similarity(given, workers=workers)
        assert_same_csr(got, *full, (n, n))
        assert got.has_canonical_format and got.nnz == np.count_nonzero(want)


FILTERS = [(None, None), (0, None), (1, None), (3, None), (10**6, None), (None, 0.25), (None, 0.0),
           (None, -np.inf), (None, np.inf), (2, 0.1), ("exact", None), (None, "exact"), ("exact", "exact")]


@pytest.mark.parametrize("top_k, min_value", FILTERS)
def test_sparse_rows_filters_are_the_oracles(case, top_k, min_value):
    adjacency, want = case
    n = want.shape[0]
    positive = np.unique(want[want > 0])
    # Thresholds and counts that hit values exactly, and ties among them.
    if min_value == "exact":
        min_value = positive[len(positive) // 2] if len(positive) else 0.5
    if top_k == "exact":
        top_k = max(1, int(np.median(np.count_nonzero(want > 0, axis=1))))
    for r0, r1 in [(0, n), (n // 3, n // 3 + 7), (n - 1, n), (n // 2, n // 2)]:
        if not 0 <= r0 <= r1 <= n:
            continue
        expected = sparse_reference(want, r0, r1, top_k, min_value)
        for workers in (1, 5):
            got = tarvik.sparse_similarity(adjacency, rows=(r0, r1), top_k=top_k, min_value=min_value,
                                           workers=workers)
            assert_same_csr(got, *expected, (r1 - r0, n))


def test_top_k_breaks_ties_by_the_lower_column():
    # A 6-cycle with chords: many equal values in every row.
    n = 6
    a = np.zeros((n, n))
    for p in range(n):
        a[p, (p + 1) % n] = a[(p + 1) % n, p] = 1.0
    want = reference(a)
    for k in range(n):
        got = tarvik.sparse_similarity(a, top_k=k)
        assert_same_csr(got, *sparse_reference(want, 0, n, k), (n, n))
    row = tarvik.sparse_similarity(a, top_k=1, rows=(0, 1))
    assert row.indices.tolist() == [1]  # columns 1 and 5 tie; 1 wins


@pytest.mark.parametrize("name, adjacency, pair, value", oracle.HAND_WORKED, ids=[h[0] for h in oracle.HAND_WORKED])
def test_values_worked_by_hand(name, adjacency, pair, value):
    a = np.array(adjacency, dtype=np.float64)
    p, q = pair
    assert oracle.dense(a)[p, q] == value            # the oracle itself
    for workers in (1, 2):
        dense = tarvik.similarity(a, workers=workers)
        assert dense[p, q] == dense[q, p] == value
        assert tarvik.sparse_similarity(a, workers=workers)[p, q] == value
    assert tarvik.chua_like_norm(a)[p, q] == value


@pytest.mark.parametrize("seed", range(5))
def test_tiny_orders(seed):
    a = tiny(seed)
    want = reference(a)
    n = a.shape[0]
    for workers in (1, 3):
        assert np.array_equal(bits(tarvik.similarity(a, workers=workers)), bits(want))
        assert_same_csr(tarvik.sparse_similarity(a, workers=workers), *sparse_reference(want, 0, n), (n, n))
        assert_same_csr(tarvik.sparse_similarity(sp.csr_matrix(a), top_k=1, workers=workers),
                        *sparse_reference(want, 0, n, 1), (n, n))


def test_dense_counting_is_exercised():
    # The half-dense graphs must take the bit rows, the others the lists, or
    # the cases above would test one way of counting only.
    from tarvik import _graph

    def counting(adjacency):
        with _graph.build(_graph.read_adjacency(adjacency), 1, None) as graph:
            return graph.dense_counting

    assert counting(GRAPHS["half_dense"](1))
    assert not counting(GRAPHS["symmetric"](1))


def test_from_neighbours_as_a_knn_graph():
    rng = np.random.default_rng(7)
    n, k = 300, 6
    indices = np.array([rng.choice(n, k, replace=False) for _ in range(n)])
    indices[::7, 0] = -1                          # missing neighbours
    indices[::5, 1] = indices[::5, 2]             # repeats
    indices[::3, 3] = np.arange(n)[::3]           # points that list themselves
    a = tarvik.from_neighbours(indices)
    assert a.shape == (n, n) and a.indices.dtype == np.int32 and a.has_sorted_indices
    for p in range(n):
        listed = set(indices[p].tolist()) - {-1, p}
        assert a.indices[a.indptr[p]:a.indptr[p + 1]].tolist() == sorted(listed)
    assert np.all(a.data == 1.0)
    symmetric = a + a.T
    want = reference(symmetric)
    assert_same_csr(tarvik.sparse_similarity(symmetric, top_k=k, workers=3),
                    *sparse_reference(want, 0, n, k), (n, n))
    # The points that list themselves change nothing.
    plain = indices.copy()
    plain[::3, 3] = -1
    assert (tarvik.from_neighbours(plain) != a).nnz == 0


@contextlib.contextmanager
def rounding(mode):
    """The calling thread's rounding mode (C99 fesetround), restored after."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    before = libm.fegetround()
    assert libm.fesetround(ROUNDING[mode]) == 0
    try:
        yield
    finally:
        libm.fesetround(before)


# <fenv.h> on x86-64 and on aarch64.
ROUNDING = {"downward": 0x400, "upward": 0x800, "toward_zero": 0xC00} if platform.machine() in (
    "x86_64", "AMD64") else {"downward": 0x800000, "upward": 0x400000, "toward_zero": 0xC00000}


@pytest.mark.parametrize("mode", sorted(ROUNDING))
def test_the_callers_rounding_gives_its_bits_on_worker_threads(mode):
    adjacency = GRAPHS["power_law"](3)
    nearest = reference(adjacency)
    with rounding(mode):
        want = reference(adjacency)  # the oracle, on this thread
        dense = tarvik.similarity(adjacency, workers=4)
        rows = tarvik.sparse_similarity(adjacency, workers=4, top_k=5)
    assert not np.array_equal(bits(want), bits(nearest))  # the mode shows in the bits
    assert np.array_equal(bits(dense), bits(want))
    assert_same_csr(rows, *sparse_reference(want, 0, want.shape[0], 5), want.shape)


@pytest.fixture(scope="module")
def many_blocks():
    """Graphs with rows enough for several blocks of 256 rows per worker,
    so that the engine joins blocks, some of them heavy with hubs."""
    graphs = {"symmetric": random_symmetric(5, n=2600, degree=6), "power_law": power_law(5, n=1300)}
    return {name: (a, reference(a)) for name, a in graphs.items()}


@pytest.mark.parametrize("name", ["symmetric", "power_law"])
def test_many_blocks_join_into_the_oracles_rows(many_blocks, name):
    a, want = many_blocks[name]
    n = want.shape[0]
    for top_k, min_value, rows in [(None, None, None), (3, None, None), (None, 0.2, (100, n - 7)), (5, 0.1, None)]:
        r0, r1 = rows or (0, n)
        expected = sparse_reference(want, r0, r1, top_k, min_value)
        for workers in (2, 7, None):
            got = tarvik.sparse_similarity(a, rows=rows, top_k=top_k, min_value=min_value, workers=workers)
            assert_same_csr(got, *expected, (r1 - r0, n))
    for workers in (3, None):
        assert np.array_equal(bits(tarvik.similarity(a, workers=workers)), bits(want))
