"""tarvik for Python: the library's kernels on numpy arrays, and the
shared-neighbour similarity of graphs of any size, on every core.

    import numpy as np, tarvik
    a = (np.random.default_rng(0).random((100, 100)) < 0.1).astype(np.float64)
    tarvik.chua_like_norm(a)          # a now holds the similarities

    s = tarvik.similarity(a, workers=None)           # a new array, every core
    knn = tarvik.from_neighbours(indices)            # (n, k) neighbour indices
    top = tarvik.sparse_similarity(knn + knn.T, top_k=15, workers=None)

In place: chua_like_norm, norm_2 and norm_lapl_graph take a square float64
array that is C- or Fortran-contiguous and writeable, change it in place and
return it. Bad input raises TypeError, ValueError or OverflowError before
anything is touched, and before the shared library is looked for; when the
similarity cannot get its scratch memory, chua_like_norm raises MemoryError
and the array is unchanged. Arrays are inspected through numpy.ndarray
itself (a subclass's shape, strides or flags are not trusted); numpy.memmap
and numpy.matrix are taken, masked arrays refused with TypeError. Factors
follow numpy's rules for `a *= v`: booleans, integers and floats of at most
double precision are converted to float64; what numpy refuses there (None,
strings, complex, objects) is refused, and so are long doubles, which would
be rounded before the product. Factors that overlap the matrix (a view into
it) are read as they were before the call, as numpy reads them for
`a *= v`.

Runs. The library sees the n*n doubles of the buffer as n runs of n values;
M[p, q] is entry q of run p. For a C-ordered array run p is row p, so
M[p, q] is a[p, q]. For a Fortran-ordered array run p is column p, so
M[p, q] is a[q, p]. Concretely, with v the factors:

  function            C order (rows are runs)          Fortran order (columns are runs)
  chua_like_norm      neighbours of p: a[p, :] > 0     neighbours of p: a[:, p] > 0
  norm_2              a[p, q] *= v[q]   (A D)          a[q, p] *= v[q]   (D A)
  norm_lapl_graph     (a[p, q] * v[q]) * v[p]          (a[q, p] * v[q]) * v[p]

The similarity result is symmetric, so it reads the same either way.
similarity() and sparse_similarity() instead take row p as N(p) whatever
the layout, and also take scipy.sparse matrices (SciPy is imported only by
the sparse functions). tarvik.dask runs sparse_similarity across the
processes and machines of a Dask cluster.

The shared libraries, libtarvik and libtarvik_graph, are found in this
order: the path given to load() (load_graph()); the environment variable
TARVIK_LIBRARY (TARVIK_GRAPH_LIBRARY); the copy installed inside this
package; for libtarvik_graph, the folder libtarvik came from; a build tree
of the source checkout this package sits in; the system's installed
locations. Loading libtarvik also creates its list sentinel, so that calls
from several threads may overlap from the first one on.
"""

from __future__ import annotations

import ctypes
import os
import re
from typing import Callable, Union

import numpy as np
import numpy.typing as npt

from . import _native
from ._adjacency import check_square_float64, from_neighbours
from ._arrays import base_view, refuse_masked
from ._graph import similarity, sparse_similarity
from ._reorder import reorder
from ._zarr import read_sparse

__all__ = ["__version__", "load", "load_graph", "chua_like_norm", "norm_lapl_graph", "norm_2", "similarity",
           "sparse_similarity", "from_neighbours", "read_sparse", "reorder"]

_CHECKOUT = _native.CHECKOUT


def _read_version() -> str:
    """The version of the header this package was built from (written into
    _version.py on install), or that of the checkout's header."""
    try:
        from ._version import version  # type: ignore[import]

        return str(version)
    except ImportError:
        pass
    try:
        header = (_CHECKOUT / "include" / "tarvik.h").read_text(encoding="utf-8")
    except OSError:
        return "unknown"
    found = re.search(r'^#define TARVIK_VERSION_STRING "([^"]+)"', header, re.MULTILINE)
    return found.group(1) if found else "unknown"


__version__: str = _read_version()


def load(path: Union[str, os.PathLike, None] = None) -> ctypes.CDLL:
    """Loads libtarvik and uses it from now on.

    With `path`, exactly that file; without, TARVIK_LIBRARY if set, then the
    package's own copy, the build tree and the installed locations. Any
    failure to load it raises OSError, naming the path and the reason (a
    file that is some other library included); MemoryError if the
    library's sentinel cannot be allocated.
    """
    return _native.load_core(path)


def load_graph(path: Union[str, os.PathLike, None] = None) -> ctypes.CDLL:
    """Loads libtarvik_graph and uses it from now on.

    With `path`, exactly that file; without, TARVIK_GRAPH_LIBRARY if set,
    then the package's own copy, the folder libtarvik was loaded from (or
    TARVIK_LIBRARY's), the build tree and the installed locations. Any
    failure to load it raises OSError, naming the path and the reason.
    """
    return _native.load_graph(path)


def _check_matrix(a: object) -> np.ndarray:
    """A plain view of the matrix to hand to the library."""
    refuse_masked(a, "a")
    if not isinstance(a, np.ndarray):
        raise TypeError(f"a: expected a square float64 numpy.ndarray, got {type(a).__name__}")
    m = base_view(a)  # numpy's own shape, strides and flags, not a's class's
    check_square_float64(m, "a")
    if not (m.flags.c_contiguous or m.flags.f_contiguous):
        raise ValueError("a: expected a C- or Fortran-contiguous array; pass np.ascontiguousarray(a)")
    if not m.flags.writeable:
        raise ValueError("a: the array is read-only; the kernels work in place")
    return m


def _in_place(m: np.ndarray, kernel: Callable[[np.ndarray, ctypes.c_int32], None]) -> None:
    """kernel(buffer, n) on m itself, or, where m is not aligned as doubles
    must be, on an aligned copy in the same layout that is copied back once
    the kernel has returned (m is unchanged if it raises)."""
    work = m if m.flags.aligned else m.copy(order="K")
    kernel(work, ctypes.c_int32(m.shape[0]))  # checked by _check_matrix
    if work is not m:
        m[...] = work


def _check_factors(v: npt.ArrayLike, m: np.ndarray) -> np.ndarray:
    n = m.shape[0]
    refuse_masked(v, "v")
    v = base_view(v) if isinstance(v, np.ndarray) else np.asarray(v)
    # What `a *= v` casts to float64 without complaint, and no wider type:
    # object arrays (None in a list), strings, complex and long double all
    # promote float64 to something else.
    try:
        promoted = np.result_type(np.float64, v.dtype)
    except TypeError:
        promoted = None
    if promoted != np.float64:
        raise TypeError(f"v: expected factors of bool, integers or floats up to float64, got dtype {v.dtype}")
    if v.ndim != 1 or v.shape[0] != n:
        raise ValueError(f"v: expected {n} factors in a one-dimensional array, got shape {v.shape}")
    if (v.dtype != np.float64 or not v.flags.c_contiguous or not v.flags.aligned
            or np.may_share_memory(v, m)):
        # A converted copy, also of factors that may overlap the matrix: the
        # kernels would read factors they had already scaled. A float64
        # contiguous and aligned v apart from the matrix is passed as it is.
        v = np.array(v, dtype=np.float64, order="C")
    return v


def _pointer(array: np.ndarray):  # -> ctypes pointer to double
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def chua_like_norm(a: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Shared-neighbour similarity of a, in place; returns a.

    q is a neighbour of p when M[p, q] > 0 (NaN, zeros and negatives are
    not), and every vertex is its own. With k shared neighbours, both
    entries of the pair become (2k / (2k + |N(p) - N(q)| + 1)) *
    (2k / (2k + |N(q) - N(p)| + 1)); the diagonal becomes 0.0. The bits are
    those of libtarvik's chua_like_norm; it runs through libtarvik_graph,
    which reports what the export cannot: MemoryError when the scratch
    memory cannot be had, with a unchanged.
    """
    m = _check_matrix(a)

    def kernel(buffer: np.ndarray, n: ctypes.c_int32) -> None:
        _native.check(_native.graph_library().tarvik_similarity_in_place(_pointer(buffer), n), "chua_like_norm")

    _in_place(m, kernel)
    return a


def _scale(name: str, a: npt.NDArray[np.float64], v: npt.ArrayLike) -> npt.NDArray[np.float64]:
    m = _check_matrix(a)
    factors = _check_factors(v, m)
    function = getattr(_native.core_library(), name)
    _in_place(m, lambda buffer, n: function(_pointer(buffer), _pointer(factors), ctypes.byref(n)))
    return a


def norm_lapl_graph(a: npt.NDArray[np.float64], v: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Every M[p, q] becomes (M[p, q] * v[q]) * v[p], in place; returns a."""
    return _scale("norm_lapl_graph", a, v)


def norm_2(a: npt.NDArray[np.float64], v: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Every M[p, q] becomes M[p, q] * v[q], in place; returns a."""
    return _scale("norm_2", a, v)
