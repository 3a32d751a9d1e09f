"""What an array really is, read through numpy.ndarray itself.

A subclass may override `shape`, `dtype`, `flags`, `strides` or `ctypes`
with properties that lie; a base-class view of the same memory cannot. Every
function of the package that hands memory to a library looks at its arrays
through base_view() only.
"""

from __future__ import annotations

import numpy as np


def refuse_masked(a: object, what: str) -> None:
    """Masked arrays carry a mask that the libraries cannot honour."""
    if isinstance(a, np.ma.MaskedArray):
        raise TypeError(f"{what} is a masked array, whose mask the library would ignore; "
                        "pass a.filled(value) or a.data explicitly")


def base_view(a: np.ndarray) -> np.ndarray:
    """A plain numpy.ndarray over the same memory as a (a subclass such as
    numpy.memmap or numpy.matrix included), with numpy's own shape, strides,
    dtype and flags; no attribute of a's class is consulted."""
    return np.ndarray.view(a, np.ndarray)


def as_plain_array(value: object, what: str) -> np.ndarray:
    """np.asarray for arguments that are read only (factors, neighbour
    indices): masked arrays refused, subclasses seen as base arrays."""
    refuse_masked(value, what)
    if isinstance(value, np.ndarray):
        return base_view(value)
    return np.asarray(value)
