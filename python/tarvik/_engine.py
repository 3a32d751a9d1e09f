"""How the package makes the library's whole calls: each on threads that
the library starts and joins, described by a tarvik_run; off the main
thread, so that Ctrl-C becomes the call's cancel flag; and with results
allocated as numpy arrays, which then own them without a copy.

ctypes releases the GIL for the length of every foreign call, and takes it
again for the allocator's callbacks, which the library makes on the thread
that made the call.
"""

from __future__ import annotations

import ctypes
import mmap
import signal
import sys
import threading
from typing import Callable, Dict, Optional, Tuple, TypeVar

import numpy as np

from . import _native
from ._native import ALLOC, FREE, Allocator, FpEnv, Run

T = TypeVar("T")

# How often the main thread looks up from waiting; a signal ends the wait at
# once whatever this is, so it bounds nothing that a user sees.
_POLL_SECONDS = 0.25


def run_options(workers: int, env: Optional[FpEnv], cancel: Optional[ctypes.c_int32],
                allocator: Optional["NumpyAllocator"] = None) -> Run:
    run = Run()  # zeros: the defaults
    run.size = ctypes.sizeof(Run)
    run.workers = workers
    if env is not None:
        run.env = ctypes.pointer(env)
    if cancel is not None:
        run.cancel = ctypes.pointer(cancel)
    if allocator is not None:
        run.allocator = ctypes.pointer(allocator.struct)
    return run


def cancellable(body: Callable[[ctypes.c_int32], T]) -> T:
    """body(cancel) with a fresh cancel flag (an int32 that every whole call
    it makes is given). From the main thread, body runs on a thread of its
    own while the main thread waits; a KeyboardInterrupt there sets the
    flag, and is raised once body has returned, so that nothing of the call
    outlives it. From any other thread, where no Ctrl-C arrives, body runs
    right there."""
    cancel = ctypes.c_int32(0)
    if threading.current_thread() is not threading.main_thread():
        return body(cancel)
    outcome: list = []
    done = threading.Event()

    def call() -> None:
        try:
            outcome.append((True, body(cancel)))
        except BaseException as error:  # handed to the main thread
            outcome.append((False, error))
        finally:
            done.set()

    worker = threading.Thread(target=call, name="tarvik call", daemon=True)
    # The call's thread, and the library's threads that it starts, block
    # SIGINT, so that the signal wakes this thread's wait at once.
    blocking = hasattr(signal, "pthread_sigmask")
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT}) if blocking else None
    interrupt: Optional[BaseException] = None
    try:
        worker.start()
    except BaseException as error:
        if worker.ident is None or not isinstance(error, KeyboardInterrupt):
            if blocking:
                signal.pthread_sigmask(signal.SIG_SETMASK, before)
            raise
        cancel.value = 1  # raised once the call, which has started, has stopped
        interrupt = error
    restored = not blocking
    while not (restored and done.is_set()):
        try:
            if not restored:
                # Unblocked inside the try: a Ctrl-C that came meanwhile is
                # raised here, and taken as the flag like any other.
                restored = True
                signal.pthread_sigmask(signal.SIG_SETMASK, before)
            done.wait(_POLL_SECONDS)
        except KeyboardInterrupt as error:
            cancel.value = 1  # one aligned 32-bit store, which every worker reads
            interrupt = interrupt or error
    worker.join()
    if interrupt is not None:
        raise interrupt
    succeeded, value = outcome[0]
    if succeeded:
        return value
    raise value


def _small_page_advice() -> Optional[Callable[[int, int], None]]:
    """madvise(MADV_NOHUGEPAGE) on Linux, else None."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        madvise = libc.madvise
    except (OSError, AttributeError):
        return None
    madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    madvise.restype = ctypes.c_int
    no_huge_pages = 15  # MADV_NOHUGEPAGE
    page = mmap.PAGESIZE

    def advise(address: int, nbytes: int) -> None:
        start = (address + page - 1) & ~(page - 1)
        end = (address + nbytes) & ~(page - 1)
        if end > start:
            madvise(start, end - start, no_huge_pages)  # a hint: its failure changes nothing

    return advise


# A result's arrays are written once, in order, by the library: on small
# pages their first touch costs the same every call, where numpy's advice of
# large pages for large arrays makes it depend on whether the system has one
# free or must first assemble one (up to several times the cost).
_small_pages = _small_page_advice()
_LARGE_ARRAY_BYTES = 4 << 20  # numpy's threshold for its large-page advice

_DTYPES = {(_native.ARRAY_VALUES, 8): np.float64, (_native.ARRAY_INDPTR, 4): np.int32,
           (_native.ARRAY_INDPTR, 8): np.int64, (_native.ARRAY_INDICES, 4): np.int32,
           (_native.ARRAY_INDICES, 8): np.int64}


class NumpyAllocator:
    """A tarvik_allocator whose arrays are numpy arrays, kept here by kind
    (TARVIK_ARRAY_*) until taken. np.empty's pages are committed only as
    the library writes them, so that room asked for at a bound on the
    entries (a query's allocate_bound) costs only what is written, and is
    cut to the entries when taken."""

    def __init__(self) -> None:
        self.arrays: Dict[int, Tuple[np.ndarray, int]] = {}  # the room, and the count asked for
        # The callbacks stay referenced for as long as the struct is in use.
        self._alloc = ALLOC(self._allocate)
        self._free = FREE(self._release)
        self.struct = Allocator(self._alloc, self._free, None)

    def _allocate(self, user, array: int, count: int, element_bytes: int):
        try:
            dtype = _DTYPES[(array, element_bytes)]
            # One element at least: an empty array still needs an address.
            buffer = np.empty(max(count, 1), dtype=dtype)
        except (KeyError, MemoryError, ValueError):
            return None  # refused: the call returns TARVIK_OUT_OF_MEMORY (a bound is asked again at the sizes)
        address = buffer.ctypes.data
        if _small_pages is not None and buffer.nbytes >= _LARGE_ARRAY_BYTES:
            _small_pages(address, buffer.nbytes)
        self.arrays[array] = (buffer, count)
        return address

    def _release(self, user, array: int, pointer) -> None:
        self.arrays.pop(array, None)

    def take(self, array: int, count: Optional[int] = None) -> np.ndarray:
        """The array as asked for, or with `count` its first count elements,
        the room past them given back (resized in place: the heap shrinks
        the block without a copy)."""
        buffer, asked = self.arrays.pop(array)
        count = asked if count is None else count
        if buffer.size > max(count, 1):
            buffer.resize(max(count, 1), refcheck=False)  # the only reference: nothing else sees it move
        return buffer[:count]
