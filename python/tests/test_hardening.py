"""Arrays that lie about themselves, masked arrays, and libraries that are
not the ones asked for."""

import ctypes.util
import pathlib
import re

import numpy as np
import pytest
import scipy.sparse as sp

import tarvik
from graphs import assert_same_csr, bits, reference, sparse_reference


class LyingShape(np.ndarray):
    """Claims 3000 x 3000 over a 4 x 4 buffer: trusted, the library would
    read and write far past it."""

    @property
    def shape(self):
        return (3000, 3000)


class LyingEverything(np.ndarray):
    shape = property(lambda self: (64, 64))
    strides = property(lambda self: (512, 8))
    ndim = property(lambda self: 2)
    flags = property(lambda self: np.zeros((64, 64)).flags)
    dtype = property(lambda self: np.dtype(np.float64))
    ctypes = property(lambda self: np.zeros((64, 64)).ctypes)


@pytest.mark.parametrize("cls", [LyingShape, LyingEverything])
def test_attributes_of_a_subclass_are_not_trusted(cls):
    base = np.arange(16.0).reshape(4, 4)
    want = tarvik.chua_like_norm(base.copy())
    lying = base.copy().view(cls)
    assert tarvik.chua_like_norm(lying) is lying
    assert np.array_equal(np.asarray(lying), want)
    scaled = tarvik.norm_2(base.copy().view(cls), base[0].copy().view(cls))
    assert np.array_equal(np.asarray(scaled), tarvik.norm_2(base.copy(), base[0].copy()))
    assert np.array_equal(tarvik.similarity(base.copy().view(cls), workers=2), want)
    assert tarvik.sparse_similarity(base.copy().view(cls)).shape == (4, 4)
    out = np.zeros((4, 4)).view(cls)
    tarvik.similarity(base, out=out)
    assert np.array_equal(np.asarray(out), want)


def test_masked_arrays_are_refused():
    a = np.ma.masked_array(np.ones((3, 3)), mask=np.eye(3, dtype=bool))
    for call in (tarvik.chua_like_norm, lambda m: tarvik.norm_2(m, np.ones(3)),
                 lambda m: tarvik.norm_lapl_graph(m, np.ones(3)), tarvik.similarity, tarvik.sparse_similarity):
        with pytest.raises(TypeError, match="masked"):
            call(a)
    assert np.all(a.data == 1.0)
    with pytest.raises(TypeError, match="masked"):
        tarvik.norm_2(np.ones((3, 3)), np.ma.masked_array(np.ones(3), mask=[0, 1, 0]))


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_memmap_and_matrix_are_taken(tmp_path):
    a = np.where(np.random.default_rng(3).random((6, 6)) < 0.4, 1.0, 0.0)
    want = tarvik.chua_like_norm(a.copy())
    mapped = np.memmap(tmp_path / "m.bin", dtype=np.float64, mode="w+", shape=(6, 6))
    mapped[:] = a
    assert tarvik.chua_like_norm(mapped) is mapped
    assert np.array_equal(mapped, want)
    m = np.matrix(a)
    assert tarvik.chua_like_norm(m) is m
    assert np.array_equal(np.asarray(m), want)
    assert np.array_equal(tarvik.similarity(np.matrix(a)), want)
    assert np.array_equal(tarvik.norm_2(np.matrix(a), np.ones(6)), a)


def another_library():
    """A shared library on every Linux that is not libtarvik."""
    found = ctypes.util.find_library("m") or "libm.so.6"
    return found


@pytest.mark.parametrize("loader, variable", [(tarvik.load, "TARVIK_LIBRARY"),
                                              (tarvik.load_graph, "TARVIK_GRAPH_LIBRARY")])
def test_any_failure_to_load_is_an_os_error_naming_the_path(loader, variable, monkeypatch, tmp_path):
    current = loader()._name
    not_elf = tmp_path / "libtarvik.so"
    not_elf.write_text("not a library")
    try:
        for path in (another_library(), str(not_elf), str(tmp_path / "missing.so"), str(tmp_path)):
            with pytest.raises(OSError, match=re.escape(str(path))):
                loader(path)
            monkeypatch.setenv(variable, path)
            with pytest.raises(OSError, match=re.escape(str(path))):
                loader()
            monkeypatch.delenv(variable)
        assert "OSError" in loader.__doc__
    finally:
        monkeypatch.delenv(variable, raising=False)
        loader(current)


def test_the_graph_library_is_found_beside_libtarvik(monkeypatch):
    graph = pathlib.Path(tarvik.load_graph()._name)
    core = pathlib.Path(tarvik.load()._name)
    monkeypatch.delenv("TARVIK_GRAPH_LIBRARY", raising=False)
    if graph.parent != core.parent:
        pytest.skip("the two libraries come from different folders here")
    assert pathlib.Path(tarvik.load_graph()._name).parent == core.parent


def test_sparse_input_with_lying_attributes_cannot_reach_past_its_arrays():
    a = sp.csr_matrix(np.ones((3, 3)))
    a.indptr = np.array([0, 3, 6, 900])  # claims entries that are not there
    with pytest.raises(ValueError):
        tarvik.sparse_similarity(a)
    b = sp.csr_matrix(np.ones((3, 3)))
    b._shape = (4, 4)  # rows that the offsets do not have
    with pytest.raises(ValueError):
        tarvik.similarity(b)


def misaligned(a):
    """A copy of a (same layout) one byte past an aligned address, as a view
    into a byte buffer gives it: numpy flags it, the library's vector loads
    must not see it."""
    a = np.asarray(a)
    fortran = a.ndim == 2 and not a.flags.c_contiguous and a.flags.f_contiguous
    source = a.T if fortran else a
    buffer = np.empty(a.nbytes + 1, dtype=np.uint8)
    view = buffer[1:].view(a.dtype).reshape(source.shape)
    view[...] = source
    view = view.T if fortran else view
    assert not view.flags.aligned
    return view


def test_misaligned_arrays_are_computed_through_aligned_copies():
    rng = np.random.default_rng(11)
    a = np.where(rng.random((70, 70)) < 0.3, rng.random((70, 70)), 0.0)
    want = reference(a)
    v = rng.random(70) + 0.5
    for order in "CF":
        m = misaligned(np.array(a, order=order))
        assert np.array_equal(bits(tarvik.similarity(m, workers=2)), bits(want)), order
        out = misaligned(np.zeros((70, 70), order=order))
        assert tarvik.similarity(m, out=out, workers=2) is out
        assert np.array_equal(bits(out), bits(want)), order
        assert tarvik.similarity(m, out=m) is m           # into itself, read first
        assert np.array_equal(bits(m), bits(want)), order
        m = misaligned(np.array(a, order=order))
        assert tarvik.chua_like_norm(m) is m               # runs: the columns of a Fortran array
        assert np.array_equal(bits(m), bits(want if order == "C" else reference(a.T))), order
        for scale in (tarvik.norm_2, tarvik.norm_lapl_graph):
            m, plain = misaligned(np.array(a, order=order)), np.array(a, order=order)
            assert scale(m, misaligned(v)) is m
            assert np.array_equal(bits(m), bits(scale(plain, v))), (order, scale.__name__)
    csr = sp.csr_matrix(a)
    for arrays in ({"indices"}, {"data"}, {"indptr"}, {"indices", "data", "indptr"}):
        b = csr.copy()
        for name in arrays:
            setattr(b, name, misaligned(getattr(b, name)))
        assert_same_csr(tarvik.sparse_similarity(b, workers=2), *sparse_reference(want, 0, 70), (70, 70))
