"""tarvik for Python: the library's kernels on numpy arrays, in place.

    import numpy as np, tarvik
    a = (np.random.default_rng(0).random((100, 100)) < 0.1).astype(np.float64)
    tarvik.chua_like_norm(a)          # a now holds the similarities

Each function takes a square float64 array that is C- or Fortran-contiguous
and writeable, changes it in place and returns it. Bad input raises TypeError,
ValueError or OverflowError before anything is touched, and before the shared
library is looked for. Factors follow numpy's rules for `a *= v`: booleans,
integers and floats of at most double precision are converted to float64;
what numpy refuses there (None, strings, complex, objects) is refused, and so
are long doubles, which would be rounded before the product. Factors that
overlap the matrix (a view into it) are read as they were before the call,
as numpy reads them for `a *= v`.

Runs. The library sees the n*n doubles of the buffer as n runs of n values;
M[p, q] is entry q of run p. For a C-ordered array run p is row p, so
M[p, q] is a[p, q]. For a Fortran-ordered array run p is column p, so
M[p, q] is a[q, p]. Concretely, with v the factors:

  function            C order (rows are runs)          Fortran order (columns are runs)
  chua_like_norm      neighbours of p: a[p, :] > 0     neighbours of p: a[:, p] > 0
  norm_2              a[p, q] *= v[q]   (A D)          a[q, p] *= v[q]   (D A)
  norm_lapl_graph     (a[p, q] * v[q]) * v[p]          (a[q, p] * v[q]) * v[p]

The similarity result is symmetric, so it reads the same either way.

The shared library is found, in this order: the path given to load(); the
environment variable TARVIK_LIBRARY; the copy installed inside this package;
a build tree of the source checkout this package sits in; the system's
installed locations. Loading it also creates the library's list sentinel, so
that calls from several threads may overlap from the first one on.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import re
import threading
from typing import Iterator, Optional, Union

import numpy as np
import numpy.typing as npt

__all__ = ["__version__", "load", "chua_like_norm", "norm_lapl_graph", "norm_2"]

_HERE = pathlib.Path(__file__).resolve().parent
_CHECKOUT = _HERE.parent.parent
_INT32_MAX = 2**31 - 1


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

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _candidates() -> Iterator[Union[str, pathlib.Path]]:
    yield _HERE / "libtarvik.so"
    for tree in ("build/release", "build/example", "build"):
        yield _CHECKOUT / tree / "src" / "libtarvik.so.0"
    found = ctypes.util.find_library("tarvik")
    if found:
        yield found
    for prefix in ("/usr/local/lib", "/usr/local/lib64", "/usr/lib", "/usr/lib64"):
        yield pathlib.Path(prefix) / "libtarvik.so.0"


def _open(path: Union[str, os.PathLike]) -> ctypes.CDLL:
    """Opens and binds one library and creates its sentinel."""
    library = ctypes.CDLL(os.fspath(path))
    matrix = ctypes.POINTER(ctypes.c_double)
    order = ctypes.POINTER(ctypes.c_int32)
    library.chua_like_norm.argtypes = [matrix, order]
    library.norm_lapl_graph.argtypes = [matrix, matrix, order]
    library.norm_2.argtypes = [matrix, matrix, order]
    for name in ("chua_like_norm", "norm_lapl_graph", "norm_2"):
        getattr(library, name).restype = None
    library.init_list.argtypes = []
    library.init_list.restype = ctypes.c_void_p
    # Created here, under the lock, so that no two kernel calls race to
    # create it later.
    if not library.init_list():
        raise MemoryError(f"{path}: the library could not allocate its list sentinel")
    return library


def load(path: Union[str, os.PathLike, None] = None) -> ctypes.CDLL:
    """Loads the shared library and uses it from now on.

    With `path`, exactly that file; without, TARVIK_LIBRARY if set, then the
    package's own copy, the build tree and the installed locations. Raises
    OSError if none loads, MemoryError if the library's sentinel cannot be
    allocated.
    """
    with _lock:
        return _load_locked(path)


def _load_locked(path: Union[str, os.PathLike, None]) -> ctypes.CDLL:
    global _library
    if path is None:
        path = os.environ.get("TARVIK_LIBRARY") or None
    if path is not None:
        _library = _open(path)
        return _library
    tried = []
    for candidate in _candidates():
        try:
            _library = _open(candidate)
            return _library
        except OSError as error:
            tried.append(f"{candidate}: {error}")
    raise OSError("libtarvik not found; set TARVIK_LIBRARY or call tarvik.load(path). Tried:\n  "
                  + "\n  ".join(tried))


def _loaded() -> ctypes.CDLL:
    library = _library
    if library is not None:
        return library
    with _lock:
        return _library if _library is not None else _load_locked(None)


def _order(n: int) -> ctypes.c_int32:
    if n > _INT32_MAX:
        raise OverflowError(f"order {n} does not fit the library's 32-bit order")
    return ctypes.c_int32(n)


def _check_matrix(a: object) -> ctypes.c_int32:
    if not isinstance(a, np.ndarray):
        raise TypeError(f"expected a numpy.ndarray, got {type(a).__name__}")
    if a.dtype != np.float64:
        raise TypeError(f"expected dtype float64 (native byte order), got {a.dtype}")
    if a.ndim != 2:
        raise ValueError(f"expected a two-dimensional array, got {a.ndim} dimensions")
    if a.shape[0] != a.shape[1]:
        raise ValueError(f"expected a square matrix, got shape {a.shape}")
    if not (a.flags.c_contiguous or a.flags.f_contiguous):
        raise ValueError("expected a C- or Fortran-contiguous array; pass np.ascontiguousarray(a)")
    if not a.flags.writeable:
        raise ValueError("the array is read-only; the kernels work in place")
    return _order(a.shape[0])


def _check_factors(v: npt.ArrayLike, a: np.ndarray) -> np.ndarray:
    n = a.shape[0]
    v = np.asarray(v)
    # What `a *= v` casts to float64 without complaint, and no wider type:
    # object arrays (None in a list), strings, complex and long double all
    # promote float64 to something else.
    try:
        promoted = np.result_type(np.float64, v.dtype)
    except TypeError:
        promoted = None
    if promoted != np.float64:
        raise TypeError(f"factors of dtype {v.dtype} cannot scale a float64 matrix in place")
    if v.ndim != 1 or v.shape[0] != n:
        raise ValueError(f"expected {n} factors in a one-dimensional array, got shape {v.shape}")
    if v.dtype != np.float64 or not v.flags.c_contiguous or np.may_share_memory(v, a):
        # A converted copy, also of factors that may overlap the matrix: the
        # kernels would read factors they had already scaled. A float64
        # contiguous v apart from the matrix is passed as it is.
        v = np.array(v, dtype=np.float64, order="C")
    return v


def _pointer(array: np.ndarray):  # -> ctypes pointer to double
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def chua_like_norm(a: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Shared-neighbour similarity of a, in place; returns a.

    q is a neighbour of p when M[p, q] > 0 (NaN, zeros and negatives are
    not), and every vertex is its own. With k shared neighbours, both
    entries of the pair become (2k / (2k + |N(p) - N(q)| + 1)) *
    (2k / (2k + |N(q) - N(p)| + 1)); the diagonal becomes 0.0.
    """
    n = _check_matrix(a)
    _loaded().chua_like_norm(_pointer(a), ctypes.byref(n))
    return a


def _scale(name: str, a: npt.NDArray[np.float64], v: npt.ArrayLike) -> npt.NDArray[np.float64]:
    n = _check_matrix(a)
    factors = _check_factors(v, a)
    getattr(_loaded(), name)(_pointer(a), _pointer(factors), ctypes.byref(n))
    return a


def norm_lapl_graph(a: npt.NDArray[np.float64], v: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Every M[p, q] becomes (M[p, q] * v[q]) * v[p], in place; returns a."""
    return _scale("norm_lapl_graph", a, v)


def norm_2(a: npt.NDArray[np.float64], v: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Every M[p, q] becomes M[p, q] * v[q], in place; returns a."""
    return _scale("norm_2", a, v)
