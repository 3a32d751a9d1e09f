"""Bad adjacencies and bad arguments of the graph functions, each with its
error and nothing written; memory refused; SciPy imported only by the
sparse functions."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import tarvik
from graphs import assert_same_csr, bits, random_symmetric, reference, sparse_reference


def square(n=5):
    return np.random.default_rng(n).random((n, n))


def csr_with(indptr, indices, data=None, n=3):
    """A csr_matrix whose arrays are set afterwards, as a careless caller
    may do, so that scipy's own checks do not run."""
    a = sp.csr_matrix((n, n))
    a.indptr = np.asarray(indptr)
    a.indices = np.asarray(indices)
    a.data = np.ones(len(indices)) if data is None else np.asarray(data)
    return a


BAD_ADJACENCIES = [
    ("list", [[0.0, 1.0], [1.0, 0.0]], TypeError),
    ("complex", np.zeros((3, 3), dtype=np.complex128), TypeError),
    ("long double", np.zeros((3, 3), dtype=np.longdouble), TypeError),
    ("objects", np.zeros((3, 3), dtype=object), TypeError),
    ("strings", np.full((3, 3), "1"), TypeError),
    ("masked", np.ma.masked_array(np.ones((3, 3)), mask=np.eye(3)), TypeError),
    ("not square", np.zeros((3, 4)), ValueError),
    ("1-d", np.zeros(9), ValueError),
    ("3-d", np.zeros((2, 2, 2)), ValueError),
    ("sparse not square", sp.csr_matrix((3, 4)), ValueError),
    ("sparse complex", sp.csr_matrix(np.eye(3) * 1j), TypeError),
    ("index past n", csr_with([0, 1, 2, 3], [0, 3, 1]), ValueError),
    ("negative index", csr_with([0, 1, 2, 3], [0, -1, 1]), ValueError),
    ("int64 index wrapping to 0", csr_with([0, 1, 2, 3], np.array([0, 2**32, 1])), ValueError),
    ("decreasing offsets", csr_with([0, 2, 1, 3], [0, 1, 2]), ValueError),
    ("offsets from 1", csr_with([1, 2, 3, 3], [0, 1, 2]), ValueError),
    ("offsets past the indices", csr_with([0, 1, 2, 9], [0, 1, 2]), ValueError),
    ("short indptr", csr_with([0, 1, 3], [0, 1, 2]), ValueError),
    ("too few values", csr_with([0, 1, 2, 3], [0, 1, 2], [1.0]), ValueError),
    ("coo row past n", sp.coo_matrix((np.ones(1), (np.array([5]), np.array([0]))), shape=(6, 6)), None),
]


@pytest.mark.parametrize("name, adjacency, error", BAD_ADJACENCIES, ids=[b[0] for b in BAD_ADJACENCIES])
def test_bad_adjacencies_are_refused(name, adjacency, error):
    if error is None:  # scipy's own check made it valid: a control
        tarvik.sparse_similarity(adjacency)
        return
    out = np.full((3, 3), 7.0)
    for call in (lambda: tarvik.similarity(adjacency),
                 lambda: tarvik.similarity(adjacency, workers=2, out=out),
                 lambda: tarvik.sparse_similarity(adjacency, workers=2)):
        with pytest.raises(error):
            call()
    assert np.all(out == 7.0)


def test_coo_indices_out_of_range_are_refused():
    a = sp.coo_matrix((np.ones(2), (np.array([0, 1]), np.array([1, 0]))), shape=(3, 3))
    a.row = np.array([0, 3])
    with pytest.raises(ValueError):
        tarvik.sparse_similarity(a)
    a.row, a.col = np.array([0, 1]), np.array([-1, 0])
    with pytest.raises(ValueError):
        tarvik.similarity(a)


@pytest.mark.parametrize("workers", [-1, 1025, 2**40, 1.0, 2.5, "2", True, [2]])
def test_workers_outside_none_0_and_1_to_1024(workers):
    for call in (tarvik.similarity, tarvik.sparse_similarity):
        with pytest.raises(ValueError, match=r"^workers: .*None or 0 \(every core\).* 1-1,024"):
            call(square(), workers=workers)


def test_workers_at_their_bounds_are_taken():
    want = tarvik.similarity(square())
    for workers in (None, 0, 1, np.int64(2), 1024):
        assert np.array_equal(tarvik.similarity(square(), workers=workers), want)
        assert tarvik.sparse_similarity(square(), workers=workers).nnz == np.count_nonzero(want)


# Each message starts with the argument's name and states what it takes.
ROWS = r"^rows: expected (0 <= r0 <= r1 <= 5|a pair \(r0, r1\)|an integer)"
MIN_VALUE = r"^min_value: expected None or a real number that a double holds \(not NaN\)"
TOP_K = r"^top_k: (expected (None or )?an integer|.*past 2\*\*63 - 1)"
BAD_SPARSE_ARGUMENTS = [
    (dict(rows=(-1, 2)), ValueError, ROWS),
    (dict(rows=(3, 2)), ValueError, ROWS),
    (dict(rows=(0, 6)), ValueError, ROWS),
    (dict(rows=(6, 6)), ValueError, ROWS),
    (dict(rows=(0,)), TypeError, ROWS),
    (dict(rows=(0.0, 2)), TypeError, ROWS),
    (dict(rows=5), TypeError, ROWS),
    (dict(min_value=np.nan), ValueError, MIN_VALUE),
    (dict(min_value="0.5"), TypeError, MIN_VALUE),
    (dict(min_value=[0.5]), TypeError, MIN_VALUE),
    (dict(min_value=0.5j), TypeError, MIN_VALUE),
    (dict(min_value=True), TypeError, MIN_VALUE),
    (dict(min_value=np.bool_(False)), TypeError, MIN_VALUE),
    (dict(min_value=10**400), OverflowError, MIN_VALUE),
    (dict(min_value=-10**400), OverflowError, MIN_VALUE),
    (dict(top_k=-1), ValueError, TOP_K + r".* 0 to 2\*\*63 - 1"),
    (dict(top_k=1.5), TypeError, TOP_K),
    (dict(top_k=True), TypeError, TOP_K),
    (dict(top_k=2**63), OverflowError, TOP_K),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_SPARSE_ARGUMENTS,
                         ids=[str(b[0]) for b in BAD_SPARSE_ARGUMENTS])
def test_bad_sparse_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        tarvik.sparse_similarity(square(), **kwargs)
    # The largest integers a double holds are taken.
    assert tarvik.sparse_similarity(square(), min_value=2**1023).nnz == 0
    assert tarvik.sparse_similarity(square(), min_value=-2**1023).nnz == 20


def test_rows_at_the_edges_are_taken():
    a = square()
    assert tarvik.sparse_similarity(a, rows=(5, 5)).shape == (0, 5)
    assert tarvik.sparse_similarity(a, rows=(0, 0)).shape == (0, 5)
    assert tarvik.sparse_similarity(a, rows=[np.int32(1), 3]).shape == (2, 5)
    assert tarvik.sparse_similarity(a, top_k=0).nnz == 0


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda n: np.zeros((n, n), dtype=np.float32), TypeError),
        (lambda n: np.zeros((n, n + 1)), ValueError),
        (lambda n: np.zeros((n + 1, n + 1)), ValueError),
        (lambda n: np.zeros((2 * n, 2 * n))[::2, ::2], ValueError),
        (lambda n: np.ma.masked_array(np.zeros((n, n))), TypeError),
        (lambda n: [[0.0] * n] * n, TypeError),
    ],
)
def test_bad_out_is_refused_untouched(make, error):
    a = square()
    before = a.copy()
    out = make(5)
    out_before = np.array(out, copy=True)
    with pytest.raises(error):
        tarvik.similarity(a, out=out, workers=2)
    assert np.array_equal(a, before) and np.array_equal(np.asarray(out), out_before)
    read_only = np.zeros((5, 5))
    read_only.setflags(write=False)
    with pytest.raises(ValueError):
        tarvik.similarity(a, out=read_only)


def test_from_neighbours_refusals():
    for indices, error in [(np.array([[0, -2]]), ValueError), (np.array([[0, 1]]), ValueError),
                           (np.array([[1.0, 0.0], [0.0, 1.0]]), TypeError), (np.array([True, False]), TypeError),
                           (np.array([0, 1]), ValueError), (np.ma.masked_array([[0]]), TypeError)]:
        with pytest.raises(error):
            tarvik.from_neighbours(indices)
    empty = tarvik.from_neighbours(np.zeros((4, 0), dtype=np.int8))
    assert empty.shape == (4, 4) and empty.nnz == 0
    assert tarvik.from_neighbours(np.full((3, 2), -1)).nnz == 0


def run_python(script, **env):
    # Through the same path to the package as this process.
    package_root = str(pathlib.Path(tarvik.__file__).resolve().parent.parent)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), package_root], check=True,
                          capture_output=True, text=True, env={**os.environ, **env})


def test_scipy_is_imported_only_by_the_sparse_functions():
    run_python("""
        import sys
        sys.path[:0] = sys.argv[1:]
        import numpy as np, tarvik
        a = np.ones((4, 4))
        tarvik.similarity(a, workers=2); tarvik.chua_like_norm(a); tarvik.norm_2(a, np.ones(4))
        assert "scipy" not in sys.modules, "scipy was imported"
        tarvik.sparse_similarity(a)
        assert "scipy.sparse" in sys.modules
    """)


def test_memory_refused_raises_memory_error_with_nothing_written():
    # A fresh interpreter whose address space is capped just above what it
    # holds once the inputs exist: the library's scratch is then refused.
    # Blocks from 64 KiB up are mapped and unmapped one by one, so that no
    # freed block of the set-up can serve the scratch without new space.
    out = run_python("""
        import resource, sys
        sys.path[:0] = sys.argv[1:]
        import numpy as np, scipy.sparse as sp, tarvik
        n = 3000
        rng = np.random.default_rng(0)
        a = np.where(rng.random((n, n)) < 0.1, 1.0, 0.0)
        b = sp.csr_matrix(a)
        before = a.copy()
        out = np.full((n, n), 7.0)
        tarvik.similarity(np.ones((2, 2)))           # the library loaded first
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
        # (The dense writes into a and out, and a top-k query, find what
        # they need within this limit: their refusals are swept in the C
        # tests.)
        calls = {
            "similarity, a new result": lambda: tarvik.similarity(b, workers=2),
            "sparse_similarity": lambda: tarvik.sparse_similarity(b),
        }
        for name, call in calls.items():
            resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), resource.RLIM_INFINITY))
            try:
                call()
            except MemoryError as error:
                print(name, "MemoryError:", error)
            else:
                raise SystemExit(name + " did not raise MemoryError")
            finally:  # numpy's own comparisons need memory too
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            assert np.array_equal(a, before), name
            assert np.all(out == 7.0), name
    """, MALLOC_MMAP_THRESHOLD_="65536")
    assert out.stdout.count("MemoryError") == 2, out.stdout


def real_values(dtype, n=60, seed=4):
    """Negatives, zeros and positives of dtype, its extremes among them,
    and for floats NaN, infinities, -0.0 and the least subnormal."""
    rng = np.random.default_rng(seed)
    a = rng.integers(-2, 3, (n, n)).astype(dtype)
    kind = np.dtype(dtype)
    if kind.kind in "iu":
        info = np.iinfo(kind)
        a[rng.random((n, n)) < 0.05] = info.min
        a[rng.random((n, n)) < 0.05] = info.max
    elif kind.kind == "f":
        specials = np.array([np.nan, np.inf, -np.inf, -0.0, np.finfo(kind).smallest_subnormal], dtype=kind)
        cells = rng.random((n, n)) < 0.15
        a[cells] = rng.choice(specials, int(cells.sum()))
    return a


DENSE_DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.int32, np.uint32, np.int64, np.uint64, np.float16,
                np.float32, ">f8", ">i4"]


@pytest.mark.parametrize("dtype", DENSE_DTYPES, ids=[np.dtype(d).str for d in DENSE_DTYPES])
def test_dense_arrays_of_every_real_dtype_take_entries_above_zero(dtype):
    # Compared with the oracle's sets of the same values (> 0 in Python's
    # exact comparison), and with float64 arrays of the same neighbours.
    a = real_values(dtype)
    want = reference(a)
    n = a.shape[0]
    assert np.array_equal(bits(want), bits(reference((a > 0).astype(np.float64))))
    for given in (a, np.asfortranarray(a)):
        before = given.copy()
        assert np.array_equal(bits(tarvik.similarity(given, workers=3)), bits(want))
        assert_same_csr(tarvik.sparse_similarity(given, top_k=4, workers=2), *sparse_reference(want, 0, n, 4),
                        (n, n))
        assert np.array_equal(given, before, equal_nan=given.dtype.kind == "f")
    # Sparse inputs of the same values follow the same rule.
    assert_same_csr(tarvik.sparse_similarity(sp.csr_matrix(a)), *sparse_reference(want, 0, n), (n, n))


def test_out_and_the_in_place_functions_stay_float64():
    a = real_values(np.float32, n=5)
    for call in (lambda: tarvik.similarity(np.ones((5, 5)), out=np.zeros((5, 5), np.float32)),
                 lambda: tarvik.chua_like_norm(a), lambda: tarvik.norm_2(a, np.ones(5))):
        with pytest.raises(TypeError, match=r"^(a|out): expected dtype float64"):
            call()


CLASSES = [(sp.csr_array, sp.csr_array), (sp.coo_array, sp.csr_array), (sp.csc_array, sp.csr_array),
           (sp.csr_matrix, sp.csr_matrix), (sp.coo_matrix, sp.csr_matrix), (sp.csc_matrix, sp.csr_matrix),
           (np.asarray, sp.csr_matrix)]


@pytest.mark.parametrize("make, result", CLASSES, ids=[c[0].__name__ for c in CLASSES])
def test_a_sparse_array_gives_a_csr_array_and_the_rest_a_csr_matrix(make, result):
    a = random_symmetric(2, n=50, degree=5)
    want = reference(a)
    for kwargs in (dict(), dict(top_k=3, workers=2), dict(rows=(10, 20), min_value=0.2)):
        got = tarvik.sparse_similarity(make(a.toarray()), **kwargs)
        assert type(got) is result, kwargs
        r0, r1 = kwargs.get("rows", (0, 50))
        assert_same_csr(got, *sparse_reference(want, r0, r1, kwargs.get("top_k"), kwargs.get("min_value")),
                        (r1 - r0, 50))
