"""The Python module against plain numpy versions of the formulas, bit for
bit, in C and Fortran order; and its refusals of bad input."""

import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvik

SPECIALS = np.array([0.0, -0.0, 1.0, -1.0, np.nan, np.inf, -np.inf, 5e-324, -5e-324, 1e300])


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def runs(a):
    """The library's view: run p of the buffer as row p."""
    return a if a.flags.c_contiguous else a.T


def similarity(a):
    r = runs(a)
    member = r > 0
    np.fill_diagonal(member, True)
    m = member.astype(np.int64)
    k = m @ m.T
    degree = m.sum(axis=1)
    t = (2 * k).astype(np.float64)
    d_p = (2 * k + (degree[:, None] - k) + 1).astype(np.float64)
    d_q = (2 * k + (degree[None, :] - k) + 1).astype(np.float64)
    s = (t / d_p) * (t / d_q)
    np.fill_diagonal(s, 0.0)
    return s  # symmetric, so the same in either order


def scaled(a, v, both):
    with np.errstate(all="ignore"):  # infinities and NaN are part of the test
        r = runs(a) * v[None, :]
        if both:
            r = r * v[:, None]
    return r if a.flags.c_contiguous else r.T


def matrix(n, seed, order, density=0.3):
    rng = np.random.default_rng(seed)
    a = np.where(rng.random((n, n)) < density, rng.random((n, n)) + 0.01, 0.0)
    special = rng.random((n, n)) < 0.1
    a[special] = rng.choice(SPECIALS, size=special.sum())
    return np.array(a, order=order)


def one_nan(x):
    # Where two NaNs meet in a product either may come out; keep one encoding.
    x = np.array(x, order="K")
    with np.errstate(invalid="ignore"):
        x[np.isnan(x)] = np.float64(np.inf) * 0.0
    return x


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("n", [1, 2, 3, 5, 64, 65, 130])
def test_similarity_matches_numpy(n, order):
    a = matrix(n, n, order)
    want = similarity(a)
    got = tarvik.chua_like_norm(a)
    assert got is a
    assert np.array_equal(bits(got), bits(want))


def test_similarity_worked_example():
    a = np.array([[0.0, 1.0], [0.0, 0.0]])
    tarvik.chua_like_norm(a)
    assert a[0, 1] == a[1, 0] == 0.3333333333333333
    assert np.signbit(a.diagonal()).sum() == 0


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("both", [False, True])
@pytest.mark.parametrize("n", [1, 2, 7, 64, 65])
def test_scalings_match_numpy(n, both, order):
    a = one_nan(matrix(n, 100 + n, order, density=0.9))
    v = one_nan(np.random.default_rng(n).choice(np.append(SPECIALS, [0.5, 3.0, -2.0]), size=n))
    want = scaled(a, v, both)
    got = (tarvik.norm_lapl_graph if both else tarvik.norm_2)(a, v)
    assert got is a
    assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("both", [False, True])
@pytest.mark.parametrize("n", [7, 65])
def test_factors_overlapping_the_matrix_are_read_before_it_is_scaled(n, both, order):
    # Views into the buffer: the first run, a span across the first two runs,
    # and one from the middle; numpy's `a *= v` copies such operands first.
    for start in (0, 1, n * n // 2):
        a = np.array(np.random.default_rng(start).random((n, n)) + 0.5, order=order)
        v = a.ravel(order="K")[start:start + n]
        assert np.shares_memory(a, v)
        want = scaled(a, v.copy(), both)
        if order == "C" and not both:  # norm_2 is then numpy's own `a *= v`
            b = a.copy()
            b *= b.ravel()[start:start + n]
            assert np.array_equal(bits(b), bits(want))
        (tarvik.norm_lapl_graph if both else tarvik.norm_2)(a, v)
        assert np.array_equal(bits(a), bits(want)), f"start {start}"


def test_scalings_worked_example():
    a = np.full((2, 2), 0.1)
    tarvik.norm_lapl_graph(a, np.array([0.2, 0.3]))
    assert a[0, 1] == 0.006 and a[1, 0] == 0.006000000000000001
    b = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert tarvik.norm_2(b, [10, 100]).tolist() == [[10, 200], [30, 400]]


def test_fortran_order_scales_rows():
    a = np.asfortranarray(np.ones((2, 2)))
    tarvik.norm_2(a, np.array([2.0, 5.0]))
    assert a.tolist() == [[2.0, 2.0], [5.0, 5.0]]  # D A: row q times v[q]


def test_empty_matrix_is_a_no_op():
    a = np.zeros((0, 0))
    assert tarvik.chua_like_norm(a) is a
    assert tarvik.norm_2(a, np.zeros(0)) is a


def read_only():
    a = np.zeros((3, 3))
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: np.zeros((3, 3), dtype=np.float32), TypeError),  # in place: float64 only
        (lambda: np.zeros((3, 3), dtype=">f8"), TypeError),
        (lambda: np.zeros((3, 3), dtype=np.int64), TypeError),
        (lambda: [[0.0, 1.0], [1.0, 0.0]], TypeError),
        (lambda: np.zeros((3, 4)), ValueError),
        (lambda: np.zeros(9), ValueError),
        (lambda: np.zeros((2, 2, 2)), ValueError),
        (lambda: np.zeros((6, 6))[::2, ::2], ValueError),
        (read_only, ValueError),
    ],
)
def test_bad_matrices_are_refused_untouched(make, error):
    a = make()
    before = np.array(a, copy=True)
    for call in (tarvik.chua_like_norm, lambda x: tarvik.norm_2(x, np.ones(3)),
                 lambda x: tarvik.norm_lapl_graph(x, np.ones(3))):
        with pytest.raises(error):
            call(a)
        assert np.array_equal(np.asarray(a), before)


@pytest.mark.parametrize("v", [np.ones(2), np.ones(4), np.ones((3, 1)), 1.0])
def test_wrong_factors_are_refused_untouched(v):
    a = np.arange(9.0).reshape(3, 3)
    for call in (tarvik.norm_2, tarvik.norm_lapl_graph):
        with pytest.raises(ValueError):
            call(a, v)
        assert a.tolist() == np.arange(9.0).reshape(3, 3).tolist()


def test_order_beyond_32_bits_is_refused():
    from tarvik._adjacency import check_order

    with pytest.raises(OverflowError, match=r"^a: order 2147483648 is past .* \(0 to 2,147,483,647\)"):
        check_order(2**31, "a")
    assert check_order(2**31 - 1) == 2**31 - 1


def test_status_codes_are_the_headers():
    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "tarvik_graph.h").read_text()
    enum = re.search(r"typedef enum tarvik_status \{(.*?)\} tarvik_status;", header, re.DOTALL).group(1)
    assert dict(re.findall(r"TARVIK_(\w+) = (\d+)", enum)) == {k: str(v) for k, v in tarvik._native.STATUS.items()}
    # Each status has its exception and the library's own text.
    kinds = {"OUT_OF_MEMORY": MemoryError, "TOO_LARGE": OverflowError, "BAD_STATE": RuntimeError,
             "CANCELLED": RuntimeError}
    for name, status in tarvik._native.STATUS.items():
        if status:
            error = tarvik._native.status_error(status, "context")
            assert type(error) is kinds.get(name, ValueError), name
            assert str(error).startswith("context: ") and "unknown" not in str(error), name


def test_structs_are_the_headers():
    # A field missing from a ctypes struct is no error: ctypes keeps what is
    # set on it as a Python attribute, and the library never sees it.
    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "tarvik_graph.h").read_text()
    structs = {"tarvik_fp_env": tarvik._native.FpEnv, "tarvik_allocator": tarvik._native.Allocator,
               "tarvik_run": tarvik._native.Run, "tarvik_sparse_query": tarvik._native.SparseQuery,
               "tarvik_sparse_arrays": tarvik._native.SparseArrays}
    for name, struct in structs.items():
        body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), header, re.DOTALL).group(1)
        # The name declared by each member: a function pointer's (*name), else the last word.
        fields = [m.group(1) or m.group(2) for m in re.finditer(r"\(\*(\w+)\)\(.*?\);|(\w+);", body)]
        assert [f[0] for f in struct._fields_] == fields, name


def test_library_is_found_by_path_and_by_environment(monkeypatch):
    path = tarvik.load()._name
    assert tarvik.load(path)._name == path
    monkeypatch.setenv("TARVIK_LIBRARY", path)
    assert tarvik.load()._name == path
    with pytest.raises(OSError):
        tarvik.load("/nonexistent/libtarvik.so")
    tarvik.load(path)


@pytest.mark.parametrize(
    "v",
    [
        [1, None, 2],
        ["1", "2", "3"],
        np.array(["1", "2", "3"]),
        np.array([b"1", b"2", b"3"]),
        np.array([1 + 0j, 2, 3]),
        np.array([1.0, 2.0, 3.0], dtype=object),
        np.array([1.0, 2.0, 3.0], dtype=np.longdouble),
        np.array([1, 2, 3], dtype="m8[s]"),
    ],
    ids=["None", "str list", "str", "bytes", "complex", "object", "longdouble", "timedelta"],
)
def test_factors_numpy_would_not_multiply_in_place_are_refused(v):
    a = np.arange(9.0).reshape(3, 3)
    for call in (tarvik.norm_2, tarvik.norm_lapl_graph):
        with pytest.raises((TypeError, ValueError)):
            call(a, v)
        assert a.tolist() == np.arange(9.0).reshape(3, 3).tolist()


@pytest.mark.parametrize("v", [[True, False, True], [1, 2, 3], np.array([1, 2, 3], dtype=np.uint64),
                               np.array([0.5, 2, 3], dtype=np.float32), np.array([0.5, 2, 3], dtype=np.float16)])
def test_factors_numpy_casts_are_taken_as_numpy_takes_them(v):
    a = np.arange(9.0).reshape(3, 3)
    want = a.copy()
    want *= v
    assert np.array_equal(tarvik.norm_2(a, v), want)


def test_arguments_are_checked_before_the_library_is_looked_for(monkeypatch):
    def no_library(path=None):
        raise OSError("no library on this machine")

    for name in ("_core_library", "_graph_library"):
        monkeypatch.setattr(tarvik._native, name, None)
    for name in ("load_core", "load_graph"):
        monkeypatch.setattr(tarvik._native, name, no_library)
    with pytest.raises(TypeError):
        tarvik.chua_like_norm(np.zeros((2, 2), dtype=np.float32))
    with pytest.raises(TypeError):
        tarvik.norm_2(np.zeros((3, 3)), [1, None, 2])
    with pytest.raises(ValueError):
        tarvik.norm_lapl_graph(np.zeros((3, 3)), np.ones(2))
    with pytest.raises(OSError):
        tarvik.chua_like_norm(np.zeros((2, 2)))
    with pytest.raises(OSError):
        tarvik.norm_2(np.zeros((2, 2)), np.ones(2))


def test_loading_creates_the_sentinel_or_raises_memory_error(monkeypatch):
    class Function:
        def __init__(self, result=None):
            self.result = result

        def __call__(self, *args):
            return self.result

    class Refusing:  # a library whose heap refuses the sentinel
        def __init__(self, path):
            for name in ("chua_like_norm", "norm_lapl_graph", "norm_2"):
                setattr(self, name, Function())
            self.init_list = Function(None)

    path = tarvik.load()._name
    monkeypatch.setattr(tarvik.ctypes, "CDLL", Refusing)
    with pytest.raises(MemoryError):
        tarvik.load(path)
    monkeypatch.undo()
    assert tarvik.load(path).init_list() is not None


def test_threads_may_call_from_the_first_call_on():
    # A fresh interpreter, so that the first kernel calls are these.
    script = textwrap.dedent("""
        import sys, threading
        sys.path[:0] = sys.argv[1:]
        import numpy as np, tarvik
        a = np.ones((40, 40))
        want = tarvik.chua_like_norm(a.copy())
        out = [None] * 8
        def work(i):
            out[i] = tarvik.chua_like_norm(a.copy())
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert all(np.array_equal(o, want) for o in out)
    """)
    package_root = str(pathlib.Path(tarvik.__file__).resolve().parent.parent)
    subprocess.run([sys.executable, "-c", script, package_root], check=True)


def test_version_is_the_headers(installed):
    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "tarvik.h").read_text()
    assert re.search(r'#define TARVIK_VERSION_STRING "([^"]+)"', header).group(1) == tarvik.__version__
    if installed:
        from importlib.metadata import version

        assert version("tarvik") == tarvik.__version__


def test_installed_package_carries_its_own_library(installed):
    package = pathlib.Path(tarvik.__file__).resolve().parent
    if not installed:
        pytest.skip("the checkout's package has no library of its own")
    assert tarvik.load()._name == str(package / "libtarvik.so")
    assert tarvik.load_graph()._name == str(package / "libtarvik_graph.so")
    assert (package / "py.typed").exists()
    assert pathlib.Path(__file__).resolve().parents[1] not in package.parents
