"""Loading the shared libraries and binding their functions with ctypes.

ctypes releases the GIL for the length of every foreign call, so that calls
from several threads run at once.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import threading
from typing import Callable, Iterable, Iterator, Optional, Sequence, Tuple, Union

HERE = pathlib.Path(__file__).resolve().parent
CHECKOUT = HERE.parent.parent
BUILD_TREES = ("build/release", "build/example", "build")
SYSTEM_DIRS = ("/usr/local/lib", "/usr/local/lib64", "/usr/lib", "/usr/lib64")

PathLike = Union[str, "os.PathLike[str]"]

c_double_p = ctypes.POINTER(ctypes.c_double)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int64_p = ctypes.POINTER(ctypes.c_int64)


def open_library(path: PathLike, bind: Callable[[ctypes.CDLL], None], what: str) -> ctypes.CDLL:
    """Opens one library and binds its functions; OSError, naming the path
    and the reason, if it does not load or lacks a function."""
    try:
        library = ctypes.CDLL(os.fspath(path))
    except OSError as error:
        raise OSError(f"{path}: cannot load {what}: {error}") from error
    try:
        bind(library)
    except AttributeError as error:
        # ctypes reports a missing symbol as AttributeError ("...: undefined
        # symbol: name"); the file loaded but is some other library.
        raise OSError(f"{path}: not {what}: {error}") from error
    return library


def first_loadable(candidates: Iterable[PathLike], opener: Callable[[PathLike], ctypes.CDLL], what: str,
                   hint: str) -> ctypes.CDLL:
    tried = []
    for candidate in candidates:
        try:
            return opener(candidate)
        except OSError as error:
            tried.append(str(error))
    raise OSError(f"{what} not found; {hint}. Tried:\n  " + "\n  ".join(tried))


def installed_candidates(stem: str, soname: str, beside: Sequence[pathlib.Path] = ()) -> Iterator[PathLike]:
    """The package's own copy, folders given (such as the one another of the
    package's libraries was loaded from), this checkout's build trees, then
    the system's installed locations."""
    yield HERE / f"{stem}.so"
    for folder in beside:
        yield folder / soname
    for tree in BUILD_TREES:
        yield CHECKOUT / tree / "src" / soname
    found = ctypes.util.find_library(stem[3:] if stem.startswith("lib") else stem)
    if found:
        yield found
    for prefix in SYSTEM_DIRS:
        yield pathlib.Path(prefix) / soname


# ---------------------------------------------------------------------------
# libtarvik_graph

class FpEnv(ctypes.Structure):
    """tarvik_fp_env: rounding, flush-to-zero and denormals-are-zero, as a
    value that travels between threads and processes (see fp_env_tuple)."""

    _fields_ = [("rounding", ctypes.c_int32), ("flush_to_zero", ctypes.c_int32),
                ("denormals_are_zero", ctypes.c_int32)]


ALLOC = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_int32)
FREE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p)


class Allocator(ctypes.Structure):
    """tarvik_allocator: where a whole call's sparse result is allocated."""

    _fields_ = [("alloc", ALLOC), ("free", FREE), ("user", ctypes.c_void_p)]


# Which array the allocator is asked for (TARVIK_ARRAY_*).
ARRAY_INDPTR, ARRAY_INDICES, ARRAY_VALUES = 0, 1, 2


class Run(ctypes.Structure):
    """tarvik_run: the workers, environment, cancel flag and allocator of a
    whole call. Fields that later versions append take their defaults,
    since `size` says how much of it this module knows."""

    _fields_ = [("size", ctypes.c_uint32), ("workers", ctypes.c_int32), ("env", ctypes.POINTER(FpEnv)),
                ("cancel", ctypes.POINTER(ctypes.c_int32)), ("allocator", ctypes.POINTER(Allocator))]


class SparseQuery(ctypes.Structure):
    """tarvik_sparse_query, extended by the same rule of `size`."""

    _fields_ = [("size", ctypes.c_uint32), ("index_bytes", ctypes.c_int32), ("top_k", ctypes.c_int64),
                ("min_value", c_double_p), ("tie_key", ctypes.POINTER(ctypes.c_int32)),
                ("edges_only", ctypes.c_int32), ("symmetric", ctypes.c_int32),
                ("allocate_bound", ctypes.c_int32)]


class SparseArrays(ctypes.Structure):
    """tarvik_sparse_arrays: a result in the allocator's arrays."""

    _fields_ = [("rows", ctypes.c_int64), ("columns", ctypes.c_int64), ("entries", ctypes.c_int64),
                ("index_bytes", ctypes.c_int32), ("indptr", ctypes.c_void_p), ("indices", ctypes.c_void_p),
                ("values", c_double_p)]


GRAPH_FUNCTIONS = {
    # name: (restype, argtypes)
    "tarvik_status_message": (ctypes.c_char_p, [ctypes.c_int]),
    "tarvik_graph_version": (ctypes.c_char_p, []),
    "tarvik_graph_isa": (ctypes.c_char_p, []),
    "tarvik_fp_env_capture": (ctypes.c_int, [ctypes.POINTER(FpEnv)]),
    "tarvik_graph_free": (None, [ctypes.c_void_p]),
    "tarvik_graph_order": (ctypes.c_int32, [ctypes.c_void_p]),
    "tarvik_graph_dense_counting": (ctypes.c_int32, [ctypes.c_void_p]),
    "tarvik_graph_work": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, c_int64_p]),
    "tarvik_graph_partition": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int32, c_int32_p]),
    "tarvik_graph_dense_rows": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, c_double_p,
                                               ctypes.c_int64, ctypes.POINTER(FpEnv)]),
    "tarvik_similarity_in_place": (ctypes.c_int, [c_double_p, ctypes.c_int32]),
    "tarvik_sparse_free": (None, [ctypes.c_void_p]),
    "tarvik_graph_build_dense": (ctypes.c_int, [c_double_p, ctypes.c_int32, ctypes.POINTER(Run),
                                                ctypes.POINTER(ctypes.c_void_p)]),
    "tarvik_graph_build_csr": (ctypes.c_int, [ctypes.c_int32, c_int64_p, c_int32_p, c_double_p, ctypes.POINTER(Run),
                                              ctypes.POINTER(ctypes.c_void_p)]),
    "tarvik_graph_matrix": (ctypes.c_int, [ctypes.c_void_p, c_double_p, ctypes.c_int32, ctypes.POINTER(Run)]),
    "tarvik_graph_sparse": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                           ctypes.POINTER(SparseQuery), ctypes.POINTER(Run),
                                           ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(SparseArrays)]),
    # Row sets: the handle of one range of rows, from those rows and their halo.
    "tarvik_graph_build_rows": (ctypes.c_int, [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                               c_int32_p, c_int64_p, c_int32_p, c_double_p, ctypes.POINTER(Run),
                                               ctypes.POINTER(ctypes.c_void_p)]),
    "tarvik_row_set_sparse": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                             ctypes.POINTER(SparseQuery), ctypes.POINTER(Run),
                                             ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(SparseArrays)]),
    "tarvik_row_set_order": (ctypes.c_int32, [ctypes.c_void_p]),
    "tarvik_row_set_halo": (ctypes.c_int32, [ctypes.c_void_p]),
    "tarvik_row_set_free": (None, [ctypes.c_void_p]),
}


def bind_graph(library: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in GRAPH_FUNCTIONS.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes


_lock = threading.Lock()  # guards both libraries' loading
_core_library: Optional[ctypes.CDLL] = None
_graph_library: Optional[ctypes.CDLL] = None


# ---------------------------------------------------------------------------
# libtarvik

def bind_core(library: ctypes.CDLL) -> None:
    library.chua_like_norm.argtypes = [c_double_p, c_int32_p]
    library.norm_lapl_graph.argtypes = [c_double_p, c_double_p, c_int32_p]
    library.norm_2.argtypes = [c_double_p, c_double_p, c_int32_p]
    for name in ("chua_like_norm", "norm_lapl_graph", "norm_2"):
        getattr(library, name).restype = None
    library.init_list.argtypes = []
    library.init_list.restype = ctypes.c_void_p


def _locate(path: Optional[PathLike], variable: str, opener, candidates, name: str, hint: str) -> ctypes.CDLL:
    """The library at `path`, else at the environment variable's, else the
    first of the candidates that loads (called with the lock held)."""
    if path is None:
        path = os.environ.get(variable) or None
    if path is not None:
        return opener(path)
    return first_loadable(candidates(), opener, name, hint)


def open_core(path: PathLike) -> ctypes.CDLL:
    """Opens and binds libtarvik and creates its list sentinel."""
    library = open_library(path, bind_core, "libtarvik")
    # Created here, under the lock, so that no two kernel calls race to
    # create it later.
    if not library.init_list():
        raise MemoryError(f"{path}: the library could not allocate its list sentinel")
    return library


def load_core(path: Optional[PathLike] = None) -> ctypes.CDLL:
    global _core_library
    with _lock:
        _core_library = _locate(path, "TARVIK_LIBRARY", open_core,
                                lambda: installed_candidates("libtarvik", "libtarvik.so.0"), "libtarvik",
                                "set TARVIK_LIBRARY or call tarvik.load(path)")
        return _core_library


def core_library() -> ctypes.CDLL:
    library = _core_library
    return library if library is not None else load_core()


# ---------------------------------------------------------------------------
# libtarvik_graph, found beside libtarvik too

def _graph_candidates() -> Iterator[PathLike]:
    beside = []
    # Beside libtarvik as the package found it or was told where it is, so
    # that TARVIK_LIBRARY pointing into a build tree finds both.
    for path in (getattr(_core_library, "_name", None), os.environ.get("TARVIK_LIBRARY")):
        if path:
            beside.append(pathlib.Path(path).resolve().parent)
    return installed_candidates("libtarvik_graph", "libtarvik_graph.so.0", beside)


def open_graph(path: PathLike) -> ctypes.CDLL:
    return check_isa(open_library(path, bind_graph, "libtarvik_graph"))


def check_isa(library: ctypes.CDLL) -> ctypes.CDLL:
    """The library, once it counts with the table that TARVIK_ISA names (if
    set): the library itself ignores a name it cannot use, so a request that
    went unmet is a RuntimeError here, naming both tables."""
    requested = os.environ.get("TARVIK_ISA")
    used = library.tarvik_graph_isa().decode()
    if requested and requested != used:
        raise RuntimeError(f"TARVIK_ISA={requested}: libtarvik_graph does not use that instruction set here "
                           f"(not built into it, or this CPU cannot run it); it counts with {used}")
    return library


def load_graph(path: Optional[PathLike] = None) -> ctypes.CDLL:
    """Loads libtarvik_graph and uses it from now on.

    With `path`, exactly that file; without, TARVIK_GRAPH_LIBRARY if set,
    then the package's own copy, the folder libtarvik was loaded from (or
    TARVIK_LIBRARY's), this checkout's build trees and the installed
    locations. Any failure to load it raises OSError, naming the path and
    the reason (a file that is some other library included).
    """
    global _graph_library
    with _lock:
        _graph_library = _locate(path, "TARVIK_GRAPH_LIBRARY", open_graph, _graph_candidates, "libtarvik_graph",
                                 "set TARVIK_GRAPH_LIBRARY or call tarvik.load_graph(path)")
        return _graph_library


def graph_library() -> ctypes.CDLL:
    library = _graph_library
    return library if library is not None else load_graph()


# ---------------------------------------------------------------------------
# Status codes

# tarvik_status of tarvik_graph.h, by name without the prefix (a test reads
# them from the header and compares).
STATUS = {"OK": 0, "NULL_ARGUMENT": 1, "BAD_ORDER": 2, "BAD_OFFSETS": 3, "INDEX_OUT_OF_RANGE": 4, "BAD_ROWS": 5,
          "BAD_ARGUMENT": 6, "OUT_OF_MEMORY": 7, "TOO_LARGE": 8, "BAD_STATE": 9, "CANCELLED": 10}
OK = STATUS["OK"]
OUT_OF_MEMORY = STATUS["OUT_OF_MEMORY"]
TOO_LARGE = STATUS["TOO_LARGE"]
CANCELLED = STATUS["CANCELLED"]
# What the caller gave that the library refused.
_VALUE_ERRORS = {STATUS[name] for name in ("NULL_ARGUMENT", "BAD_ORDER", "BAD_OFFSETS", "INDEX_OUT_OF_RANGE",
                                           "BAD_ROWS", "BAD_ARGUMENT")}


def status_error(status: int, context: str = "") -> Exception:
    """The exception for a status that is not TARVIK_OK."""
    message = graph_library().tarvik_status_message(status).decode("utf-8", "replace")
    if context:
        message = f"{context}: {message}"
    if status == OUT_OF_MEMORY:
        return MemoryError(message)
    if status == TOO_LARGE:
        return OverflowError(message)
    if status in _VALUE_ERRORS:
        return ValueError(message)
    return RuntimeError(f"{message} (status {status})")


def check(status: int, context: str = "") -> None:
    if status != OK:
        raise status_error(status, context)


def capture_fp_env() -> FpEnv:
    """The calling thread's floating-point environment."""
    env = FpEnv()
    check(graph_library().tarvik_fp_env_capture(ctypes.byref(env)), "capturing the floating-point environment")
    return env


def fp_env_tuple(env: FpEnv) -> Tuple[int, int, int]:
    return (env.rounding, env.flush_to_zero, env.denormals_are_zero)


def fp_env_from_tuple(values: Tuple[int, int, int]) -> FpEnv:
    return FpEnv(*values)
