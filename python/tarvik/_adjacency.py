"""Adjacencies as the graph library reads them: a C-ordered float64 matrix,
or CSR with 64-bit offsets, 32-bit columns and float64 values.

Everything here checks and converts only: nothing is written to the
caller's arrays, and every refusal comes before any library is looked for.
SciPy is imported only when a sparse matrix is given or made.
"""

from __future__ import annotations

import operator
import sys
from dataclasses import dataclass
from typing import Optional, Tuple, Union

import numpy as np

from ._arrays import as_plain_array, base_view, refuse_masked

INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1


def check_order(n: int, what: str = "adjacency") -> int:
    if n > INT32_MAX:
        raise OverflowError(f"{what}: order {n} is past the library's 32-bit orders (0 to {INT32_MAX:,})")
    return n


def index_dtype(n: int, entries: int):
    """The index and offset dtype of a CSR result of n columns: int32 where
    n and the entries fit it, as SciPy chooses, else int64."""
    return np.int32 if max(n, entries) <= INT32_MAX else np.int64


def aligned(array: np.ndarray) -> np.ndarray:
    """array, or an aligned copy of it where its address is not a multiple
    of its element's alignment (a view at an odd offset of a byte buffer):
    the library's vector loads take aligned elements only."""
    return array if array.flags.aligned else array.copy()


@dataclass
class Dense:
    """A C-contiguous float64 matrix of order n: q in N(p) when m[p, q] > 0."""

    matrix: np.ndarray
    n: int


@dataclass
class Csr:
    """Rows of CSR over n columns, the arrays as the library takes them
    (values None: every stored entry is a neighbour)."""

    n: int
    indptr: np.ndarray
    indices: np.ndarray
    values: Optional[np.ndarray]


Adjacency = Union[Dense, Csr]


def scipy_sparse():
    """scipy.sparse, imported on first use."""
    try:
        import scipy.sparse
    except ImportError as error:  # pragma: no cover - depends on the machine
        raise ImportError("tarvik's sparse functions need SciPy (Debian: python3-scipy; pip: scipy)") from error
    return scipy.sparse


def is_sparse(value: object) -> bool:
    # A scipy.sparse object exists only once scipy.sparse has been imported.
    module = sys.modules.get("scipy.sparse")
    return module is not None and module.issparse(value)


def is_sparse_array(value: object) -> bool:
    """Whether value is one of SciPy's sparse arrays (csr_array, coo_array,
    ...) rather than a sparse matrix; up to SciPy 1.10 the arrays are
    subclasses of the matrices, and their base is a private class."""
    module = sys.modules.get("scipy.sparse")
    if module is None:
        return False
    kind = getattr(module, "sparray", None) or getattr(getattr(module, "_arrays", None), "_sparray", None)
    return kind is not None and isinstance(value, kind)


# Dense adjacencies of these kinds are read by the rule of the float64 ones,
# value > 0, compared in their own type: booleans, integers and floats of
# at most double precision.
_DENSE_KINDS = "biuf"


def read_adjacency(adjacency: object) -> Adjacency:
    """The adjacency as the library reads it; TypeError, ValueError or
    OverflowError for what it cannot be."""
    refuse_masked(adjacency, "adjacency")
    if isinstance(adjacency, np.ndarray):
        return read_dense(adjacency)
    if is_sparse(adjacency):
        return read_sparse(adjacency)
    raise TypeError("adjacency: expected a square numpy array (bool, integers or floats up to float64) or a "
                    f"scipy.sparse matrix or array, got {type(adjacency).__name__}")


def check_square(a: np.ndarray, what: str) -> int:
    """Checks the shape of a base view; returns the order."""
    if a.ndim != 2:
        raise ValueError(f"{what}: expected a two-dimensional array, got {a.ndim} dimensions")
    if a.shape[0] != a.shape[1]:
        raise ValueError(f"{what}: expected a square matrix, got shape {a.shape}")
    return check_order(a.shape[0], what)


def check_square_float64(a: np.ndarray, what: str) -> int:
    """Checks a base view; returns the order."""
    if a.dtype != np.float64:
        raise TypeError(f"{what}: expected dtype float64 (native byte order), got {a.dtype}")
    return check_square(a, what)


def read_dense(adjacency: np.ndarray) -> Dense:
    a = base_view(adjacency)
    if a.dtype.kind not in _DENSE_KINDS or a.dtype.itemsize > 8:
        raise TypeError("adjacency: expected dtype bool, an integer type, float16, float32 or float64, "
                        f"got {a.dtype}")
    n = check_square(a, "adjacency")
    if a.dtype != np.float64:
        # N(p) as 1.0 and +0.0: the comparison is made in the array's own
        # type (exact for integers; a float32 compares as float32 does in
        # the caller's environment), so a value widened to double cannot
        # change which entries are neighbours.
        matrix = np.empty((n, n))
        step = max(1, (1 << 20) // max(n, 1))  # rows at a time: a small temporary
        for r in range(0, n, step):
            matrix[r:r + step] = a[r:r + step] > 0
        return Dense(matrix, n)
    # Row p gives N(p) whatever the layout; the library reads C order, so any
    # other layout is read from a C-ordered copy, as is a misaligned one.
    return Dense(aligned(a) if a.flags.c_contiguous else np.ascontiguousarray(a), n)


def _int_array(value: object, what: str) -> np.ndarray:
    array = as_plain_array(value, what)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{what}: expected integers, got dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{what}: expected one dimension, got shape {array.shape}")
    return array


def _columns(indices: np.ndarray, n: int, what: str) -> np.ndarray:
    """int32 columns; wider ones are checked against [0, n) before they are
    narrowed, so that no wrapped value passes for a valid one."""
    if indices.dtype == np.int32:
        return aligned(np.ascontiguousarray(indices))
    if indices.size and (int(indices.min()) < 0 or int(indices.max()) >= n):
        raise ValueError(f"{what}: a column index lies outside [0, {n})")
    return indices.astype(np.int32)


def _values(data: object, entries: int) -> Optional[np.ndarray]:
    values = as_plain_array(data, "adjacency: the sparse matrix's values")
    if values.dtype.kind not in _DENSE_KINDS or values.dtype.itemsize > 8:
        raise TypeError("adjacency: the sparse matrix's values: expected bool, integers or floats up to "
                        f"float64, got dtype {values.dtype}")
    if values.ndim != 1 or values.shape[0] < entries:
        raise ValueError(f"adjacency: the sparse matrix holds {values.shape} values for {entries} entries")
    if values.dtype == np.float64:
        return aligned(np.ascontiguousarray(values))
    # Compared in their own type, as dense arrays are (read_dense).
    return (values > 0).astype(np.float64)


def read_sparse(matrix: object) -> Csr:
    shape = tuple(operator.index(x) for x in matrix.shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"adjacency: expected a square matrix, got shape {shape}")
    n = check_order(shape[0])
    if matrix.format == "csr":
        indptr = _int_array(matrix.indptr, "adjacency: the sparse matrix's indptr")
        indices = _int_array(matrix.indices, "adjacency: the sparse matrix's indices")
        data = matrix.data
        if indptr.shape[0] != n + 1:
            raise ValueError(f"adjacency: the sparse matrix's indptr has {indptr.shape[0]} entries for {n} rows "
                             f"(expected {n + 1})")
        end = int(indptr[-1])
        if end < 0 or end > indices.shape[0]:
            raise ValueError(f"adjacency: the sparse matrix's indptr ends at {end}, outside its "
                             f"{indices.shape[0]} indices")
        # Offsets that do not start at 0 or that decrease are refused by the
        # library, before it reads any index.
        return Csr(n, indptr.astype(np.int64), _columns(indices, n, "adjacency: the sparse matrix"),
                   _values(data, end))
    # Any other format through COO, which keeps every stored entry (a sum of
    # duplicates could change a sign); then grouped by row, in stored order.
    coo = matrix.tocoo()
    row = _int_array(coo.row, "adjacency: the sparse matrix's rows")
    col = _int_array(coo.col, "adjacency: the sparse matrix's columns")
    if row.shape != col.shape:
        raise ValueError("adjacency: the sparse matrix's rows and columns differ in length")
    if row.size and (int(row.min()) < 0 or int(row.max()) >= n):
        raise ValueError(f"adjacency: the sparse matrix: a row index lies outside [0, {n})")
    values = _values(coo.data, row.shape[0])
    order = np.argsort(row, kind="stable")
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(row, minlength=n), out=indptr[1:])
    return Csr(n, indptr, _columns(col, n, "adjacency: the sparse matrix")[order], values[:row.shape[0]][order])


def check_rows(rows: Optional[Tuple[int, int]], n: int) -> Tuple[int, int]:
    if rows is None:
        return 0, n
    try:
        r0, r1 = rows
    except (TypeError, ValueError):
        raise TypeError(f"rows: expected a pair (r0, r1), got {rows!r}") from None
    r0, r1 = _integer(r0, "rows"), _integer(r1, "rows")
    if not 0 <= r0 <= r1 <= n:
        raise ValueError(f"rows: expected 0 <= r0 <= r1 <= {n}, got ({r0}, {r1})")
    return r0, r1


def _integer(value: object, what: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what}: expected an integer, got a boolean")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what}: expected an integer, got {type(value).__name__}") from None


def check_top_k(top_k: Optional[int]) -> int:
    """-1 for none, as the library takes it."""
    if top_k is None:
        return -1
    k = _integer(top_k, "top_k")
    if k < 0:
        raise ValueError(f"top_k: expected None or an integer from 0 to 2**63 - 1, got {k}")
    if k > INT64_MAX:
        raise OverflowError(f"top_k: {k} is past 2**63 - 1, the largest accepted")
    return k


def check_min_value(min_value: Optional[float]) -> Optional[float]:
    if min_value is None:
        return None
    expected = "expected None or a real number that a double holds (not NaN)"
    if (isinstance(min_value, (str, bytes, bool, complex, np.bool_, np.complexfloating))
            or not np.isscalar(min_value)):
        raise TypeError(f"min_value: {expected}, got {type(min_value).__name__}")
    try:
        value = float(min_value)
    except OverflowError:
        raise OverflowError(f"min_value: {expected}; {min_value} is past the largest double") from None
    except (TypeError, ValueError):
        raise TypeError(f"min_value: {expected}, got {type(min_value).__name__}") from None
    if value != value:
        raise ValueError(f"min_value: {expected}; NaN keeps nothing")
    return value


def from_neighbours(indices: object):
    """The kNN graph given by an (n, k) integer array of neighbour indices
    as a scipy.sparse.csr_matrix adjacency of order n.

    Row p holds the neighbours listed in indices[p], each once and with the
    value 1.0, columns ascending; it is not symmetrised (`a + a.T` does
    that, `a.maximum(a.T)` keeps the values 1.0). -1 marks a missing
    neighbour; a point listed as its own neighbour is left out, since every
    vertex is its own neighbour already. Any other negative index, or one
    >= n, is a ValueError; a non-integer array a TypeError.
    """
    sparse = scipy_sparse()
    neighbours = as_plain_array(indices, "indices")
    if neighbours.dtype.kind not in "iu":
        raise TypeError(f"indices: expected integers, got dtype {neighbours.dtype}")
    if neighbours.ndim != 2:
        raise ValueError(f"indices: expected an (n, k) array, got shape {neighbours.shape}")
    n, k = neighbours.shape
    check_order(n, "indices")
    if neighbours.size:
        low, high = int(neighbours.min()), int(neighbours.max())
        if low < -1 or high >= n:
            bad = low if low < -1 else high
            raise ValueError(f"indices: {bad} is neither -1 nor in [0, {n})")
    columns = np.sort(neighbours.astype(np.int64), axis=1)
    keep = columns != np.arange(n, dtype=np.int64)[:, None]   # not p itself
    keep &= columns >= 0                                       # not missing
    if k > 1:
        keep[:, 1:] &= columns[:, 1:] != columns[:, :-1]       # once each
    counts = keep.sum(axis=1)
    dtype = index_dtype(n, int(counts.sum()))
    indptr = np.zeros(n + 1, dtype=dtype)
    np.cumsum(counts, out=indptr[1:])
    cols = columns[keep].astype(dtype)
    result = sparse.csr_matrix((np.ones(cols.shape[0]), cols, indptr), shape=(n, n))
    result.has_sorted_indices = True
    return result
